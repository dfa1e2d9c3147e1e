#pragma once

#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "station/board_plugin.h"

namespace fwu {

// The station's board (--http), loaded from its module on demand, so that
// the HTTP server and the metrics library are in a station's process only
// when it serves a board, and never in a run's.
//
// Where the module is: at a place fixed relative to the program's real file,
// <dir of realpath(/proc/self/exe)>/../lib/firmware-updater/board.so
// (/usr/bin -> /usr/lib/firmware-updater/board.so installed, build/bin ->
// build/lib/firmware-updater/board.so in a build tree). Nothing from the
// environment or the command line chooses it. Before it is loaded, the
// opened file must be a regular file owned by root or by the program file's
// owner and writable by nobody else (neither group nor others); what is
// loaded is that opened file, so that it cannot be swapped in between.
//
// Ownership: the object owns the module's handle and the board; destroying
// it deletes the board (its server stopped, its threads joined) and then
// unloads the module. Made, used and destroyed on the station's thread.
class LoadedBoard {
  public:
    // The board as `config` says, not listening yet (listen()). Null, with
    // `error`, when it cannot be had: "board not available: <why>" when the
    // module cannot be found, is refused or cannot be loaded.
    static std::unique_ptr<LoadedBoard> open(const BoardConfig& config, Error& error);
    ~LoadedBoard();
    LoadedBoard(const LoadedBoard&) = delete;
    LoadedBoard& operator=(const LoadedBoard&) = delete;

    // What the station tells the board; lives as long as this object.
    StationFeed& feed() { return board_->feed(); }
    // Board::listen and Board::urls (station/board_plugin.h): a bind tried
    // now, true once listening; false with "cannot listen on ...".
    bool listen(Error& error) { return board_->listen(error); }
    bool listening() const { return !board_->urls().empty(); }
    std::vector<std::string> urls() const { return board_->urls(); }

  private:
    LoadedBoard() = default;

    void* module_ = nullptr;  // dlopen's handle, closed last
    Board* board_ = nullptr;  // made by the module, deleted before it goes
};

}  // namespace fwu
