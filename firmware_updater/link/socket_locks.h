#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace fwu {

// A reservation of one USB socket (a USB path such as "1-1.2") for the run
// that holds it: every run of this program on the machine leaves a reserved
// socket's device alone. Held as an flock on a lock file of the socket's own,
// so the kernel releases it when the process ends, however it ends; the file
// stays behind and needs no cleaning up.
//
// Ownership: move-only; the reservation lasts until the object is destroyed
// or the process ends. The lock goes with the descriptor, which is not
// inherited across exec.
class Reservation {
  public:
    Reservation() = default;
    explicit Reservation(int fd) : fd_(fd) {}
    ~Reservation();
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    bool held() const { return fd_ >= 0; }
    // The lock file's descriptor, -1 when none is held; still owned here.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// What asking for a socket gave.
struct Reserve {
    enum Outcome {
        reserved,     // `reservation` holds it
        taken,        // another run holds it; `holder` is its pid when known
        unavailable,  // no reservation can be had here (`error` says why); go on without
        // Something is in the lock file's place that no run may trust: not a
        // regular file, or one this user cannot open (`error` names the file
        // and says why). The socket must be left alone: a run there could
        // meet another run on the same device.
        refused,
    };
    Outcome outcome = unavailable;
    Reservation reservation;
    std::optional<int> holder;
    Error error;
};

// The machine's reservations, as lock files in one directory. The program
// uses /run/lock, where every user may create files; tests give a directory
// of their own.
//
// Since any user may put anything there, a lock file counts only as a
// regular file reached without following a link; a missing one is made with
// mode 0644 whatever the umask, so that every user's runs can lock it.
//
// Threads: none of its own; every call returns at once (no lock is waited
// for, and no open waits: a FIFO in a lock file's place is never opened for
// writing).
class SocketLocks {
  public:
    explicit SocketLocks(std::string directory = "/run/lock");

    // Reserves `usb_path` for the calling process, unless another holds it
    // (taken, even where the holder's pid cannot be seen). Refused when the
    // lock file exists but is no regular file (a FIFO, a directory, a socket,
    // a link) or cannot be opened. Unavailable when the directory is missing,
    // or a missing lock file cannot be made there (read-only, not writable);
    // also for a name that is no USB path, which is never made into a file
    // name.
    Reserve reserve(const std::string& usb_path) const;

    // Whether another reservation holds `usb_path` now, known from the lock
    // itself: a shared flock tried without waiting and released at once, so
    // also where the system hides its table of locks (/proc/locks under
    // ProcSubset=pid). A run that asks for the socket in that instant finds
    // it taken. Creates nothing and follows no link: a missing lock file, or
    // one that is not a regular file, is not held.
    bool held(const std::string& usb_path) const;

    // The pid of the process that holds `usb_path` now, if any holds it and
    // the system names it (from /proc/locks): a detail to show, never the
    // test of whether the socket is held (held() is). Creates nothing, opens
    // nothing and follows no link: a lock file that is not a regular file
    // has no holder.
    std::optional<int> holder(const std::string& usb_path) const;

    // The lock file of `usb_path`.
    std::string lock_file(const std::string& usb_path) const;

  private:
    std::string directory_;
};

}  // namespace fwu
