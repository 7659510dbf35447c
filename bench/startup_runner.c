/* Runs each command ROUNDS times, the commands in turn within each round (so a drift of the
 * machine's speed hits all of them alike), output discarded. Per command: the median of the
 * per-round ratios of its wall time to the first command's, then the medians of wall time, CPU
 * time (user + system) and peak resident memory.
 *   startup-runner ROUNDS 'LABEL=[NAME=VALUE...] PROGRAM ARG...' ...   (words split at spaces)
 * Leading NAME=VALUE words are set in the child's environment, so a row can have its own home
 * without the extra exec of env(1). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 12, kMaxWords = 16, kMaxRounds = 1000 };

struct Command {
    char* label;
    char* argv[kMaxWords + 1];
    char* env[kMaxWords];
    int env_count;
    double wall[kMaxRounds], cpu[kMaxRounds], rss[kMaxRounds], ratio[kMaxRounds];
};

static struct Command commands[kMaxCommands];

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* values, int count) {
    qsort(values, count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* One run: wall and CPU microseconds and peak resident KiB of the child. */
static int run(struct Command* command, int round) {
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        for (int i = 0; i < command->env_count; ++i) putenv(command->env[i]);
        execv(command->argv[0], command->argv);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    command->wall[round] = now() - start;
    command->cpu[round] = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
                          usage.ru_stime.tv_usec;
    command->rss[round] = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? -1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: startup-runner ROUNDS 'LABEL=PROGRAM ARG...' ...\n");
        return 64;
    }
    const int rounds = atoi(argv[1]);
    const int count = argc - 2;
    if (rounds < 1 || rounds > kMaxRounds || count > kMaxCommands) {
        fprintf(stderr, "startup-runner: 1 to %d rounds, at most %d commands\n", kMaxRounds, kMaxCommands);
        return 64;
    }
    for (int i = 0; i < count; ++i) {
        char* spec = argv[i + 2];
        char* equals = strchr(spec, '=');
        if (!equals) {
            fprintf(stderr, "startup-runner: no LABEL= in '%s'\n", spec);
            return 64;
        }
        *equals = '\0';
        commands[i].label = spec;
        int words = 0;
        for (char* word = strtok(equals + 1, " "); word && words < kMaxWords; word = strtok(NULL, " ")) {
            if (words == 0 && strchr(word, '='))
                commands[i].env[commands[i].env_count++] = word;
            else
                commands[i].argv[words++] = word;
        }
        commands[i].argv[words] = NULL;
    }
    for (int i = 0; i < count; ++i) run(&commands[i], 0); /* warm-up: the page cache */
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < count; ++i) {
            if (run(&commands[i], round) != 0) {
                fprintf(stderr, "startup-runner: cannot run %s\n", commands[i].argv[0]);
                return 1;
            }
        }
        for (int i = 0; i < count; ++i) commands[i].ratio[round] = commands[i].wall[round] / commands[0].wall[round];
    }
    printf("%-28s %8s %10s %10s %10s   (%d paired rounds; medians)\n", "command", "ratio", "wall us", "cpu us",
           "peak KiB", rounds);
    for (int i = 0; i < count; ++i) {
        struct Command* c = &commands[i];
        printf("%-28s %8.2f %10.0f %10.0f %10.0f\n", c->label, median(c->ratio, rounds), median(c->wall, rounds),
               median(c->cpu, rounds), median(c->rss, rounds));
    }
    return 0;
}
