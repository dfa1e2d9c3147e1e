#pragma once

#include <string>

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
inline constexpr int board_interface = 1;

struct BoardConfig {
    int interface = board_interface;
    HttpAddress address;    // where the board listens
    std::string image_md5;  // the carried image's, as hex
    std::string version;    // the program's
};

// A board serving the station's sockets, as the module made it: listening
// already, on threads of its own (board/board_server.h).
//
// feed() is for the station's thread alone and lives as long as the board.
// Deleting the board stops its server and joins its threads; it is deleted
// (on the thread that made it) before its module is unloaded.
class Board {
  public:
    virtual ~Board() = default;
    virtual StationFeed& feed() = 0;
    // "http://127.0.0.1:9480/", the port the one bound.
    virtual std::string url() const = 0;
};

// The module's one exported symbol, `fwu_board_open`: a board listening as
// `config` says, owned by the caller; or null with `error` set (the address
// cannot be had, or the module is of another build). Nothing is thrown out
// of it. `error` must not be null.
inline constexpr const char* board_open_symbol = "fwu_board_open";
using BoardOpen = Board*(const BoardConfig* config, Error* error) noexcept;

}  // namespace fwu
