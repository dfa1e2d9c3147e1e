#pragma once

#include <optional>

namespace fwu {

// Answers the program's command line when it asks for something other than
// an update: --help (-h) prints the usage on stdout, --version (-V) the
// program's version and the carried image's identity and the loader's verdict
// on it (through check_firmware(), the update's own loader code); anything
// else gets one line on stderr naming the argument.
//
// Returns the exit status for those (0 for help; 0 or 1 for version, as the
// image is valid or not; 2 for a bad argument), or nothing when there are no
// arguments and the update is to run. Touches no port and starts no thread.
std::optional<int> answer_arguments(int argc, const char* const argv[]);

}  // namespace fwu
