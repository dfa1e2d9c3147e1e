#include "run/signal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace fwu {

namespace {

bool ignored(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
    sigemptyset(&watched_);
    for (const int signal : {SIGINT, SIGTERM}) {
        if (!ignored(signal)) {
            sigaddset(&watched_, signal);
        }
    }
    pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_);
    signal_fd_ = signalfd(-1, &watched_, SFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) {
        // Nothing to watch with: leave the signals to their default action.
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        return;
    }
    thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(stop_fd_, &one, sizeof one) < 0) {
            // An eventfd takes a write unless its counter is full, which
            // this single one cannot make it: the thread wakes regardless.
        }
        thread_.join();
    }
    for (const int fd : {signal_fd_, stop_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalWatch::watch() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            continue;  // EINTR; nothing else can fail here
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) == 0 ||
            ::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            continue;
        }
        const int signal = static_cast<int>(info.ssi_signo);
        on_signal_(signal);
        // Now the signal's own default action, delivered to this thread.
        ::signal(signal, SIG_DFL);
        sigset_t just{};
        sigemptyset(&just);
        sigaddset(&just, signal);
        pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
        raise(signal);
        _exit(128 + signal);  // not reached
    }
}

}  // namespace fwu
