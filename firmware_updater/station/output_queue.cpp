#include "station/output_queue.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace fwu {

namespace {

// SIGURG, taken by the writer thread alone, interrupts a write that the
// output does not take (EINTR), so that the writer can be stopped.
constexpr int interrupt_signal = SIGURG;

void interrupted(int) {}

void set_interrupt_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = interrupted;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the write returns
        (void)sigaction(interrupt_signal, &action, nullptr);
    });
}

}  // namespace

OutputQueue::OutputQueue(int fd, EventJournal* journal, Bounds bounds,
                         std::chrono::milliseconds last_words)
    : fd_(fd), journal_(journal), bounds_(bounds), last_words_(last_words) {
    set_interrupt_handler();
    try {
        writer_ = std::thread([this] { write_out(); });
        threaded_ = true;
    } catch (const std::system_error&) {
        threaded_ = false;  // lines are written by push() itself, as before
    }
}

OutputQueue::~OutputQueue() {
    if (!threaded_) {
        return;
    }
    (void)drain(last_words_);
    stop_ = true;
    std::unique_lock guard(mutex_);
    changed_.notify_all();
    // A signal sent just before the writer enters its write is lost: send
    // it again until the writer has gone.
    while (!exited_) {
        pthread_kill(writer_.native_handle(), interrupt_signal);
        changed_.wait_for(guard, std::chrono::milliseconds(10));
    }
    guard.unlock();
    writer_.join();
}

bool OutputQueue::push(const EventLine& line) {
    Item item{line, format_event(line, std::chrono::system_clock::now())};
    if (!threaded_) {
        deliver(item);
        return true;
    }
    {
        std::lock_guard guard(mutex_);
        if (queue_.size() >= bounds_.lines || bytes_ + item.text.size() > bounds_.bytes) {
            ++pending_;
            ++dropped_;
            return false;
        }
        bytes_ += item.text.size();
        queue_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
}

bool OutputQueue::drain(std::chrono::milliseconds limit) {
    if (!threaded_) {
        return true;
    }
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return queue_.empty() && !writing_; });
}

std::size_t OutputQueue::dropped() const {
    std::lock_guard guard(mutex_);
    return dropped_;
}

void OutputQueue::write_out() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interrupt_signal);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

    std::unique_lock guard(mutex_);
    for (;;) {
        changed_.wait(guard, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
            break;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= item.text.size();
        writing_ = true;
        guard.unlock();
        deliver(item);
        guard.lock();
        writing_ = false;
        if (pending_ > 0) {
            // The output has taken a line again: the count of what was
            // dropped while it did not goes after the lines queued by now,
            // as one line however long the output stalled.
            EventLine count{"", "", "lines dropped", {std::to_string(pending_)}};
            Item said{count, format_event(count, std::chrono::system_clock::now())};
            bytes_ += said.text.size();
            queue_.push_back(std::move(said));
            pending_ = 0;
        }
        changed_.notify_all();
    }
    exited_ = true;
    changed_.notify_all();
}

void OutputQueue::deliver(const Item& item) {
    if (journal_ != nullptr && journal_->send(journal_fields(item.line))) {
        return;
    }
    std::size_t done = 0;
    while (done < item.text.size() && !stop_) {
        const ssize_t n = write(fd_, item.text.data() + done, item.text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a closed output loses the line; the station goes on
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace fwu
