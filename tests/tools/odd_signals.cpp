// Starts a program as an interactive shell's job would, but with the signal
// set-up a careless parent leaves behind: in a process group of its own
// (a terminal's Ctrl-C then reaches the whole group), SIGINT and SIGTERM
// ignored and SIGTERM blocked as well. A program that starts others must
// not hand this on to them.
//
//   odd_signals PROGRAM [ARG]...
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: odd_signals PROGRAM [ARG]...\n", stderr);
        return 2;
    }
    if (setpgid(0, 0) != 0) {
        std::perror("odd_signals: setpgid");
        return 127;
    }
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execv(argv[1], argv + 1);
    std::perror("odd_signals: exec");
    return 127;
}
