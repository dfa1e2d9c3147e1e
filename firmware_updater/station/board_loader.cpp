/*
 * Loads the board module from a path fixed relative to the program's own file and has it create
 * the board object. The file is opened first, its type, owner and mode are checked on that
 * descriptor, and the same descriptor is what gets loaded. A failure at any step returns null, and
 * the object built so far releases what it holds.
 */
#include "station/board_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "owned_fd.h"

namespace fwu {

namespace {

Error unavailable(const std::string& why) {
    return Error::failure("board not available: " + why);
}

}  // namespace

std::unique_ptr<LoadedBoard> LoadedBoard::open(const BoardConfig& config, Error& error) {
    char program[PATH_MAX];
    struct stat program_stat {};
    if (realpath("/proc/self/exe", program) == nullptr || stat(program, &program_stat) != 0) {
        error =
            unavailable(std::string("cannot find the program's own file: ") + std::strerror(errno));
        return nullptr;
    }
    // <dir>/.. of a real path, with no link on the way, is <dir> less its
    // last name ("/" when none is left).
    std::string path = program;
    // For example, /opt/fwu/bin/updater becomes /opt/fwu/bin, then /opt/fwu, and the module is
    // /opt/fwu/lib/firmware-updater/board.so. From /bin/updater nothing is left, which gives
    // /lib/firmware-updater/board.so.
    path.erase(path.rfind('/'));
    const std::size_t up = path.rfind('/');
    path.erase(up == std::string::npos ? 0 : up);
    path += "/lib/firmware-updater/board.so";

    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat module_stat {};
    if (fd.get() < 0 || fstat(fd.get(), &module_stat) != 0) {
        error = unavailable(path + ": " + std::strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(module_stat.st_mode)) {
        error = unavailable(path + " is not a regular file");
        return nullptr;
    }
    if (module_stat.st_uid != 0 && module_stat.st_uid != program_stat.st_uid) {
        error = unavailable(path + " is owned by user " + std::to_string(module_stat.st_uid) +
                            ", neither root nor the program's owner");
        return nullptr;
    }
    if ((module_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = unavailable(path + " is writable by others than its owner");
        return nullptr;
    }

    // The file checked above and no other, through its descriptor.
    const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
    // Made before the load, so that each early return below closes the module through the
    // destructor.
    std::unique_ptr<LoadedBoard> loaded(new LoadedBoard());
    // RTLD_NOW makes a function missing from the module fail here, with a message, instead of at
    // its first call in the middle of a run.
    loaded->module_ = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded->module_ == nullptr) {
        const char* why = dlerror();
        error = unavailable(path + ": " + (why != nullptr ? why : "cannot be loaded"));
        return nullptr;
    }
    auto* open_board = reinterpret_cast<BoardOpen*>(dlsym(loaded->module_, board_open_symbol));
    if (open_board == nullptr) {
        error = unavailable(path + " has no " + board_open_symbol);
        return nullptr;
    }
    loaded->board_ = open_board(&config, &error);
    if (loaded->board_ == nullptr) {
        return nullptr;
    }
    return loaded;
}

LoadedBoard::~LoadedBoard() {
    // The board goes first: its destructor may lie in the module, which dlclose can unmap.
    delete board_;
    if (module_ != nullptr) {
        dlclose(module_);
    }
}

}  // namespace fwu
