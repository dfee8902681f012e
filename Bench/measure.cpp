// Runs one command and writes what the kernel counted for it (and the children it reaped)
// into a file:  cpu_s=<user+system seconds> maxrss_kb=<peak resident set> wall_s=<seconds>
//
// The benchmark driver is a Python process of some 25 MiB. A program it forks and execs
// directly inherits that size as the start of its peak-RSS count (the kernel carries the
// forked copy's high-water mark across exec), so the driver starts every measured program
// through this small launcher, whose own fork gives the program a clean count.
// SIGINT and SIGTERM sent to the launcher are passed on to the program.
//
// Usage: vantrel_bench_measure OUTPUT_FILE PROGRAM [ARGUMENT...]
// The exit status is the program's (128 + signal number when a signal ended it).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t childPid = 0;

// Passes the stop signals on to the measured program.
void forwardSignal(int number) {
    if (childPid > 0) kill(childPid, number);
}

double seconds(const timeval& value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; }

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);

    const double started = monotonicSeconds();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("measure: fork");
        return 2;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(argv[2], argv + 2);
        std::perror("measure: exec");
        _exit(127);
    }
    childPid = pid;

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("measure: wait4");
            return 2;
        }
    }
    const double wall = monotonicSeconds() - started;

    FILE* output = std::fopen(argv[1], "w");
    if (output == nullptr) {
        std::perror("measure: output file");
        return 2;
    }
    std::fprintf(output, "cpu_s=%.6f maxrss_kb=%ld wall_s=%.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime),
                 usage.ru_maxrss, wall);
    std::fclose(output);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
