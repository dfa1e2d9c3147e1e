#pragma once

#include <optional>
#include <string>

#include "link/port_enumerator.h"
#include "link/socket_locks.h"

namespace fwu {

// What the command line asks of the program.
struct CommandLine {
    // Set when the command line has been answered without an update: the
    // exit status (0 for --help and --list; 0 or 1 for --version, as the
    // carried image is valid or not; 1 when the answer could not be written
    // or the port list could not be had; 2 for a bad argument).
    std::optional<int> status;
    // For an update: the USB path (--usb-path) of the one device to update,
    // or empty to take the first that answers.
    std::string usb_path;
    // --record: the file that gets the run's line; empty for none.
    std::string record_path;
};

// Reads the program's arguments with getopt_long and answers those that ask
// a question: --help (-h) prints the usage on stdout, --version (-V) the
// program's version, the carried image's identity and the loader's verdict
// on it (through check_firmware(), the update's own loader code), --list (-l)
// the ports of the device's ids that `enumerator` lists now, one a line,
// each with the pid of the run that holds its socket in `locks`.
// A bad argument gets one line on stderr naming it: an unknown option by
// itself, also within a group of short options; two options that may not go
// together, both.
//
// Touches no port and starts no thread. Uses getopt's globals: call once, on
// the main thread, before anything else reads them.
CommandLine answer_arguments(int argc, char* argv[], const PortEnumerator& enumerator,
                             const SocketLocks& locks);

// Whether `text` is a USB path as the kernel names a device: the bus number,
// '-', then the hub ports from the root down, separated by '.' ("1-1",
// "3-2.4.1"); each a number from 1 up, without a leading zero.
bool is_usb_path(const std::string& text);

}  // namespace fwu
