// A stand-in for pkexec in tests, run as "fake-pkexec <program> <args...>" like the real one:
//   FAKE_PKEXEC_EXIT    when set: exits with that number and runs nothing (126: the approval
//                       prompt was dismissed)
//   FAKE_PKEXEC_PROGRAM when set: the program run in place of <program> (a test process asks
//                       for itself; the test wants the built executable's hidden command)
// The program runs with PKEXEC_UID set to the caller's uid, as pkexec sets it; unlike pkexec
// the environment is passed on, so a test can point the elevated side at its own folders.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (const char* code = std::getenv("FAKE_PKEXEC_EXIT")) return std::atoi(code);
    if (argc < 2) return 127;
    std::vector<char*> args(argv + 1, argv + argc);
    args.push_back(nullptr);
    std::string program = argv[1];
    if (const char* replacement = std::getenv("FAKE_PKEXEC_PROGRAM")) program = replacement;
    ::setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    ::execv(program.c_str(), args.data());
    std::perror("fake-pkexec: exec");
    return 127;
}
