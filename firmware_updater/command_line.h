#pragma once

#include <optional>
#include <string>

namespace fwu {

// A question the command line asks instead of an update (questions.h).
enum class Question { none, help, version, list };

// Where the station's board listens (--http [ADDR:]PORT): an IPv4 or IPv6
// address as digits (no name to look up), and a port, 0 for one the system
// picks. A bare port is the machine's own loopback on both families:
// 127.0.0.1, and ::1 beside it (where the system has IPv6) on the same port.
struct HttpAddress {
    std::string host = "127.0.0.1";
    int port = 0;
    bool loopbacks = false;  // a bare port: [::1] as well as `host`
};

// What the command line asks of the program.
struct CommandLine {
    // Set when the arguments are refused: the exit status (2).
    std::optional<int> status;
    Question question = Question::none;  // --help, --version, --list
    // For an update: the USB path (--usb-path) of the one device to update,
    // or empty to take the first that answers.
    std::string usb_path;
    // --record: the file that gets the run's line; empty for none.
    std::string record_path;
    // --verify: an update counts once the unit answers again from its main
    // application (run/driver.h); with --all or --watch, for every run.
    bool verify = false;
    // --no-verify: a station's runs without --verify (a station passes it
    // to its runs by default).
    bool no_verify = false;
    // --state: the file a station keeps what it knows across its restarts
    // in (station/station_state.h); empty for none.
    std::string state_path;
    // A flashing station instead of one run (station/station.h): --all
    // updates the devices attached now, --watch also each one plugged in
    // later. log_dir (--log-dir) keeps each run's output.
    bool all = false;
    bool watch = false;
    std::string log_dir;
    // --http: the station serves its board (board/board_server.h) there.
    std::optional<HttpAddress> http;
};

// Reads the program's arguments with getopt_long. A bad argument gets one
// line on stderr naming it (an unknown option by itself, also within a group
// of short options; two options that may not go together, both) and sets
// `status`.
//
// Touches no port and starts no thread. Uses getopt's globals: call once, on
// the main thread, before anything else reads them.
CommandLine read_arguments(int argc, char* argv[]);

// Whether `text` is a USB path as the kernel names a device: the bus number,
// '-', then the hub ports from the root down, separated by '.' ("1-1",
// "3-2.4.1"); each a number from 1 up, without a leading zero.
bool is_usb_path(const std::string& text);

// `text` as --http takes it: "PORT" (loopback, 127.0.0.1 and ::1), "a.b.c.d:PORT" or
// "[IPv6]:PORT"; PORT from 0 to 65535, digits only. None when it is not one.
std::optional<HttpAddress> parse_http_address(const std::string& text);

// The address as a URL's host and port: "127.0.0.1:9480", "[::1]:9480".
// Inline: the board's module (station/board_plugin.h) uses it too, and links
// nothing of the program's.
inline std::string host_and_port(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace fwu
