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

  private:
    int fd_ = -1;
};

// What asking for a socket gave.
struct Reserve {
    enum Outcome {
        reserved,     // `reservation` holds it
        taken,        // another run holds it; `holder` is its pid when known
        unavailable,  // no reservation can be had here (`error` says why); go on without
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
// Threads: none of its own; every call returns at once (no lock is waited
// for).
class SocketLocks {
  public:
    explicit SocketLocks(std::string directory = "/run/lock");

    // Reserves `usb_path` for the calling process, unless another holds it.
    // A name that is no USB path is never made into a file name: unavailable.
    Reserve reserve(const std::string& usb_path) const;

    // The pid of the process that holds `usb_path` now, if any holds it and
    // the system names it. Creates nothing.
    std::optional<int> holder(const std::string& usb_path) const;

    // The lock file of `usb_path`.
    std::string lock_file(const std::string& usb_path) const;

  private:
    std::string directory_;
};

}  // namespace fwu
