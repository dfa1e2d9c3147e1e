#include "station/record_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "image/embedded.h"
#include "image/md5.h"

namespace fwu {

RecordWriter::RecordWriter(std::string path) : path_(std::move(path)) {
    if (!path_.empty()) {
        // The thread takes no signal: the station reads its own from a
        // descriptor, and a stop signal delivered here would end it at once.
        sigset_t all{}, old{};
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        thread_ = std::thread([this] { work(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

RecordWriter::~RecordWriter() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard guard(mutex_);
        closing_ = true;
        drain_deadline_ = std::chrono::steady_clock::now() + record_drain_wait;
        if (writing_ != nullptr) {
            writing_->cut_waits(drain_deadline_);
        }
    }
    changed_.notify_all();
    thread_.join();
}

void RecordWriter::add(const RunFacts& facts) {
    if (path_.empty()) {
        return;
    }
    {
        std::lock_guard guard(mutex_);
        if (queue_.size() < record_queue_limit) {
            RunFacts ended = facts;
            queue_.push_back(std::move(ended));
            changed_.notify_all();
            return;
        }
    }
    failed(facts, "too many lines waiting for the record");
}

void RecordWriter::failed(const RunFacts& facts, const std::string& why) const {
    std::fprintf(stderr, "firmware_updater: %s: cannot write the record: %s\n",
                 facts.usb_path.c_str(), why.c_str());
}

void RecordWriter::work() {
    const std::string image_md5 = to_hex(md5(embedded_image()));
    std::unique_lock guard(mutex_);
    for (;;) {
        changed_.wait(guard, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // closing, with nothing left
        }
        const RunFacts facts = std::move(queue_.front());
        queue_.pop_front();
        const auto now = std::chrono::steady_clock::now();
        if (closing_ && now >= drain_deadline_) {
            guard.unlock();
            failed(facts, "the station ended before its line could be written");
            guard.lock();
            continue;
        }
        // Each line opens the file anew, as a run does: the path may lead
        // to another file by now (rotated).
        auto opened = RecordFile::open(path_);
        Error error = opened.error;
        if (!error) {
            writing_ = opened.file.get();
            if (closing_) {
                writing_->cut_waits(drain_deadline_);
            }
            guard.unlock();
            error = opened.file->append(record_line(facts, std::time(nullptr), image_md5));
            guard.lock();
            writing_ = nullptr;
        }
        if (error) {
            guard.unlock();
            failed(facts, error.text());
            guard.lock();
        }
    }
}

}  // namespace fwu
