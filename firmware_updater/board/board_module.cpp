// The board's module (board.so): the factory that station/board_loader.h
// looks up, around the board's state and server.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "board/board_server.h"
#include "board/board_state.h"
#include "station/board_plugin.h"

namespace fwu {
namespace {

// Ties one board state to the HTTP servers that show it, and hands the pair out through a C entry
// point. The entry point checks the caller's build, makes the state and returns the board with
// nothing listening yet. The feed writes into that same state, which every server reads, so it
// works before listen() and without it. listen() then starts one server, or two when the loopbacks
// are asked for.
class ModuleBoard final : public Board {
  public:
    ModuleBoard(std::unique_ptr<BoardState> state, const HttpAddress& address)
        : state_(std::move(state)), address_(address) {}
    // The servers go first (declared last): their threads read the state.
    ~ModuleBoard() override = default;

    StationFeed& feed() override { return *state_; }

    bool listen(Error& error) override {
        // A repeated call succeeds without starting anything: a server in the list is already
        // listening.
        if (!servers_.empty()) {
            return true;
        }
        try {
            return listen_now(error);
        } catch (const std::exception& e) {
            // The throw may come after the first server was stored; clearing stops it, so false is
            // not returned with a server still running.
            servers_.clear();
            error = Error::failure(std::string("cannot start the board: ") + e.what());
            return false;
        }
    }

    std::vector<std::string> urls() const override {
        std::vector<std::string> all;
        for (const auto& server : servers_) {
            all.push_back(server->url());
        }
        return all;
    }

  private:
    bool listen_now(Error& error) {
        std::unique_ptr<BoardServer> first = BoardServer::start(*state_, address_, error);
        if (!first) {
            return false;
        }
        // Taken from the server, not from address_: with port 0 the system picks one, say 40123,
        // and ::1 must then get 40123 too. Read before the move, which leaves `first` null.
        const int port = first->port();
        servers_.push_back(std::move(first));
        if (address_.loopbacks) {
            // IPv6's loopback beside it where it can be had: a system
            // without IPv6, or the port taken there alone, leaves the board
            // on 127.0.0.1.
            Error ignored;
            if (auto second = BoardServer::start(*state_, {"::1", port, false}, ignored)) {
                servers_.push_back(std::move(second));
            }
        }
        return true;
    }

    const std::unique_ptr<BoardState> state_;
    const HttpAddress address_;
    std::vector<std::unique_ptr<BoardServer>> servers_;
};

}  // namespace
}  // namespace fwu

extern "C" [[gnu::visibility("default")]] fwu::Board* fwu_board_open(const fwu::BoardConfig* config,
                                                                     fwu::Error* error) noexcept {
    using namespace fwu;
    using SystemClock = std::chrono::system_clock;
    // Breaks the build when this signature, noexcept included, drifts from the type BoardOpen.
    static_assert(std::is_same_v<decltype(fwu_board_open), BoardOpen>);
    // Checked before any other field is read, as another build may lay the struct out differently.
    if (config->interface != board_interface) {
        *error = Error::failure("board not available: its module is of another build");
        return nullptr;
    }
    // An exception leaving a noexcept function would end the process, so failures become an error
    // and null.
    try {
        std::unique_ptr<BoardState> state =
            BoardState::make(config->image_md5, config->version, *error, &SystemClock::now,
                             {config->updater_bytes, config->main_bytes, config->verify});
        if (!state) {
            return nullptr;
        }
        return new ModuleBoard(std::move(state), config->address);
    } catch (const std::exception& e) {
        *error = Error::failure(std::string("cannot start the board: ") + e.what());
        return nullptr;
    }
}
