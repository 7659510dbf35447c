// A stand-in for systemctl in tests, driven by files in the folder it is run from (argv[0]'s):
//   calls          one line per run is appended: its arguments joined by single spaces
//   exit-<verb>    when present for the run's first argument not starting with "--" (e.g.
//                  "exit-enable"): exits with the number it holds, after writing the file
//                  "stderr" (when present) to its standard error
// Without such a file it exits 0 and does nothing else.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path folder = fs::path(argv[0]).parent_path();
    std::string line;
    std::string verb;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        line += (i > 1 ? " " : "") + arg;
        if (verb.empty() && !arg.starts_with("--")) verb = arg;
    }
    std::ofstream(folder / "calls", std::ios::app) << line << "\n";

    std::ifstream status(folder / ("exit-" + verb));
    if (!status) return EXIT_SUCCESS;
    int code = 0;
    status >> code;
    if (std::ifstream message(folder / "stderr"); message) {
        std::ostringstream text;
        text << message.rdbuf();
        std::cerr << text.str();
    }
    return code;
}
