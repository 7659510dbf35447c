#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("ostrel %s\n", OSTREL_VERSION);
        return 0;
    }
    std::printf("ostrel %s: the command line is not available yet\n", OSTREL_VERSION);
    return 0;
}
