#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "command_line.h"
#include "error.h"
#include "station/station_feed.h"

namespace fwu {

// What the program and the board's module (board.so, loaded by
// station/board_loader.h only for --http) share. Both sides are built from
// this one tree with the same compiler and standard library, so the
// interface is C++: an extern "C" factory returning an abstract class.
//
// The module links the HTTP server and the metrics library; the program
// links neither, so that a run never loads them.

// Grows whenever anything below changes; a module of another build refuses
// the program's configuration.
inline constexpr int board_interface = 3;

struct BoardConfig {
    int interface = board_interface;
    HttpAddress address;    // where the board listens
    std::string image_md5;  // the carried image's, as hex
    std::string version;    // the program's
    // The carried image's sections as a unit's update writes them
    // (updater; main code and FPGA core), and whether runs verify.
    std::size_t updater_bytes = 0;
    std::size_t main_bytes = 0;
    bool verify = false;
};

// A board of the station's sockets, as the module made it: its state, fed
// from the moment it is made, and its server (board/board_server.h), on
// threads of its own once listen() has bound its address. A board whose
// address is taken keeps its state, so that it shows everything since the
// station's start once it listens.
//
// Everything here is for the station's thread alone; feed() lives as long
// as the board. Deleting the board stops its server and joins its threads;
// it is deleted (on the thread that made it) before its module is unloaded.
class Board {
  public:
    virtual ~Board() = default;
    virtual StationFeed& feed() = 0;
    // Listens as the configuration says unless it does already: true once
    // it does; false with `error` ("cannot listen on 127.0.0.1:9480: Address
    // already in use") when the address cannot be had now, to be tried
    // again later. Returns at once either way (a bind, no wait). For a bare
    // port (HttpAddress::loopbacks) it listens on 127.0.0.1 and, where the
    // system has it free, on [::1] at the same port.
    virtual bool listen(Error& error) = 0;
    // Where it listens, "http://127.0.0.1:9480/" first, then
    // "http://[::1]:9480/" where it listens there too; none before listen().
    virtual std::vector<std::string> urls() const = 0;
};

// The module's one exported symbol, `fwu_board_open`: a board as `config`
// says, not listening yet, owned by the caller; or null with `error` set
// (the module is of another build, or its state cannot be made). Nothing is
// thrown out of it. `error` must not be null.
inline constexpr const char* board_open_symbol = "fwu_board_open";
using BoardOpen = Board*(const BoardConfig* config, Error* error) noexcept;

}  // namespace fwu
