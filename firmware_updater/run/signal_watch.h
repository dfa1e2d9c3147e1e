#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace fwu {

// Lets the process say its last word when SIGINT or SIGTERM ends it: while a
// watch lives, the first of these signals calls `on_signal` with its number
// on the watch's own thread, and then ends the process by that same signal,
// as its default action would have at once (so the exit status stays the
// signal's). A signal that was ignored when the watch began stays ignored.
//
// Threads: make the watch on the main thread before any other thread starts,
// which then inherit the blocked signals; `on_signal` runs on the watch's
// thread, beside whatever the main thread is doing, and must take its own
// locks. Destroying the watch stops its thread and unblocks the signals
// (one that came meanwhile then takes its default action).
class SignalWatch {
  public:
    explicit SignalWatch(std::function<void(int signal)> on_signal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    void watch();

    std::function<void(int)> on_signal_;
    sigset_t watched_{};
    sigset_t old_mask_{};
    int signal_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace fwu
