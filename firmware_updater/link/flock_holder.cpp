#include "link/flock_holder.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fwu {

// The pid holding an flock on the file `st` describes, from the kernel's
// table of locks. Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF";
// lines of waiters start "1: -> FLOCK".
std::optional<int> flock_holder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::ostringstream want;
    want << std::hex;
    want.width(2);
    want.fill('0');
    want << major(st.st_dev) << ':';
    want.width(2);
    want << minor(st.st_dev) << ':' << std::dec << st.st_ino;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, id;
        fields >> number >> type >> mode >> access >> pid >> id;
        if (type != "FLOCK" || id != want.str()) {
            continue;
        }
        try {
            const int holder = std::stoi(pid);
            if (holder > 0) {
                return holder;
            }
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace fwu
