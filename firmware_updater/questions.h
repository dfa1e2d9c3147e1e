#pragma once

#include <optional>

#include "command_line.h"
#include "link/port_enumerator.h"
#include "link/socket_locks.h"

namespace fwu {

// Answers the question `line` asks, if any: --help prints the usage on
// stdout, --version the program's version, the carried image's identity and
// the loader's verdict on it (through check_firmware(), the update's own
// loader code), --list the ports of the device's ids that `enumerator` lists
// now, one a line, each with the pid of the run that holds its socket in
// `locks`.
//
// Returns the exit status when there was a question: 0 for --help and
// --list; 0 or 1 for --version, as the carried image is valid or not; 1 when
// the answer could not be written (a full disk, a closed pipe) or the port
// list could not be had. None for an update. Touches no port.
std::optional<int> answer_question(const CommandLine& line, const PortEnumerator& enumerator,
                                   const SocketLocks& locks);

}  // namespace fwu
