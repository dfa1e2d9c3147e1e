#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "station/event_lines.h"

namespace fwu {

// The station's event lines on their way to stdout (or the journal), so that
// an output that does not take them now (a terminal paused with Ctrl-S, a
// pipe nobody reads, a stuck journal) never holds up the station's loop.
//
// push() queues a line and returns at once; a thread of the queue's own
// writes the lines in order with plain blocking writes, so the descriptor's
// flags are never touched (a terminal shares them with the shell). The queue
// is bounded (Bounds): a line that finds it full is dropped and counted, and
// once the output takes a line again the count follows the lines queued by
// then, as one event line of its own however long the output stalled:
//
//   TIME  -  -  lines dropped  <n>
//
// Lines go to `journal` when one is given (journal_fields; a line it refuses
// goes to the descriptor instead), else to `fd` as format_event makes them,
// stamped with the time they were pushed. Neither is owned; both must
// outlive the queue.
//
// Threads: push() and the destructor from one thread, the station's. The
// writer thread starts in the constructor with the caller's signal mask (the
// station's signals stay blocked in it) and takes SIGURG alone, through a
// handler that does nothing, so that a write stuck at the end can be cut
// short; SIGURG's handler is set for the whole process.
class OutputQueue {
  public:
    struct Bounds {
        std::size_t lines = 1000;
        std::size_t bytes = 256 * 1024;
    };

    // `last_words`: how long the destructor waits for the lines still
    // queued to be taken (the summary among them).
    OutputQueue(int fd, EventJournal* journal, Bounds bounds,
                std::chrono::milliseconds last_words = std::chrono::seconds(3));
    explicit OutputQueue(int fd, EventJournal* journal = nullptr)
        : OutputQueue(fd, journal, Bounds{}) {}
    // Waits up to `last_words` for the queue to be written out, then stops
    // the writer (interrupting a write that does not return) and drops what
    // is left. Returns within last_words and a few milliseconds, whatever
    // the output does.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues `line`, stamped now; never waits. False when it was dropped.
    bool push(const EventLine& line);
    // Waits until every line pushed so far has been written (or dropped), at
    // most `limit`. True when the queue is empty and no write is under way.
    bool drain(std::chrono::milliseconds limit);
    // How many lines have been dropped in all.
    std::size_t dropped() const;

  private:
    struct Item {
        EventLine line;
        std::string text;  // the line as format_event made it
    };
    void write_out();
    void deliver(const Item& item);

    const int fd_;
    EventJournal* const journal_;
    const Bounds bounds_;
    const std::chrono::milliseconds last_words_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::size_t bytes_ = 0;    // of the texts queued
    std::size_t pending_ = 0;  // dropped since the last count was queued
    std::size_t dropped_ = 0;  // dropped in all
    bool writing_ = false;     // an item is out of the queue, not yet written
    std::atomic<bool> stop_{false};
    bool exited_ = false;
    bool threaded_ = false;  // false: no thread could be had; push() writes itself
    std::thread writer_;
};

}  // namespace fwu
