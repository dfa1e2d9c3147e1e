// The board's module (board.so): the factory that station/board_loader.h
// looks up, around the board's state and server.
#include <exception>
#include <memory>

#include "board/board_server.h"
#include "board/board_state.h"
#include "station/board_plugin.h"

namespace fwu {
namespace {

// Owns the state and the server as one Board: the station writes events through feed(), and the
// server shows them to its clients.
class ModuleBoard final : public Board {
  public:
    ModuleBoard(std::unique_ptr<BoardState> state, std::unique_ptr<BoardServer> server)
        : state_(std::move(state)), server_(std::move(server)) {}
    // The server goes first (declared last): its threads read the state.
    ~ModuleBoard() override = default;

    StationFeed& feed() override { return *state_; }
    std::string url() const override { return server_->url(); }

  private:
    const std::unique_ptr<BoardState> state_;
    const std::unique_ptr<BoardServer> server_;
};

}  // namespace
}  // namespace fwu

// C linkage gives the factory an unmangled name to look up. It returns null with `error` filled in
// on failure, and otherwise a board from new that the caller must delete.
extern "C" [[gnu::visibility("default")]] fwu::Board* fwu_board_open(const fwu::BoardConfig* config,
                                                                     fwu::Error* error) noexcept {
    using namespace fwu;
    // A lookup by name checks no types, so a signature that drifts from BoardOpen has to stop the
    // build here.
    static_assert(std::is_same_v<decltype(fwu_board_open), BoardOpen>);
    // Checked before the other fields are read, as another build may lay them out differently.
    if (config->interface != board_interface) {
        *error = Error::failure("board not available: its module is of another build");
        return nullptr;
    }
    try {
        std::unique_ptr<BoardState> state =
            BoardState::make(config->image_md5, config->version, *error);
        if (!state) {
            return nullptr;
        }
        std::unique_ptr<BoardServer> server = BoardServer::start(*state, config->address, *error);
        if (!server) {
            return nullptr;
        }
        // Moving the pointers leaves the BoardState where it is, so the server's reference to it
        // stays valid.
        return new ModuleBoard(std::move(state), std::move(server));
    } catch (const std::exception& e) {
        *error = Error::failure(std::string("cannot start the board: ") + e.what());
        return nullptr;
    }
}
