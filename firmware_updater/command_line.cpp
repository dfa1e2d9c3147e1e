#include "command_line.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "link/discovery.h"
#include "version.h"

namespace fwu {

namespace {

constexpr const char* usage =
    "Usage: firmware_updater [--usb-path PATH] [--record FILE]\n"
    "       firmware_updater --all | --watch [--log-dir DIR] [--record FILE]\n"
    "       firmware_updater --list | --help | --version\n"
    "\n"
    "Writes the firmware image built into this program into a device attached\n"
    "over USB as a virtual serial port (USB ids 0483:5740): the firmware updater\n"
    "through the device's main application, then main code and FPGA core through\n"
    "its firmware updater, which is then sent back to the main application. The\n"
    "device restarts between these visits; the tool looks for it once a second,\n"
    "for at most 1000 passes.\n"
    "\n"
    "A run updates one device. Without --usb-path it takes the first device that\n"
    "answers and that no other run is updating, then stays with the USB socket\n"
    "that device is plugged into, reserved for it until the run ends; other\n"
    "devices on the machine are left alone. To update several devices at once,\n"
    "start one run for each, with or without the --usb-path of its device, or use\n"
    "--all.\n"
    "\n"
    "A flashing station (--all, --watch) starts one run per USB socket, side by\n"
    "side, and prints one line per event instead of the runs' own output, fields\n"
    "separated by tabs: local time, USB path, serial number, then \"started\" and\n"
    "the program the device ran, \"updated\" and the wall time, \"failed\", the\n"
    "run's last message and its log file, \"not free yet\" or \"busy\" (another\n"
    "run has the socket); a \"summary\" line at the end. A socket whose run has\n"
    "ended gets no new run while a device is on it; it is free again once it has\n"
    "been empty for 3 s. SIGINT/SIGTERM: no new runs, running ones finish; a\n"
    "second one ends them too.\n"
    "\n"
    "Options:\n"
    "  -p, --usb-path PATH  update only the device plugged in at USB path PATH\n"
    "                       (bus-port[.port]..., such as 1-1.2; see --list)\n"
    "  -r, --record FILE    append a line on this run to FILE when it ends (JSON:\n"
    "                       times, USB path, serial number, image, result)\n"
    "  -l, --list           list the attached devices, one a line: node, USB path,\n"
    "                       serial number and the pid of the run updating it\n"
    "                       (\"-\" for none), separated by tabs; opens no port\n"
    "  -a, --all            update every device attached now, one run per USB\n"
    "                       socket side by side; exits when all have ended\n"
    "  -w, --watch          a station: update the devices attached now and each one\n"
    "                       plugged in later, until SIGINT or SIGTERM\n"
    "      --log-dir DIR    with --all or --watch: each run's output, as a run by\n"
    "                       hand prints it, to DIR/<usb path>-<local time>.log\n"
    "  -h, --help           show this text\n"
    "  -V, --version        show the version and the carried image: its length,\n"
    "                       MD5, section sizes and whether it is valid\n"
    "\n"
    "Exit status:\n"
    "  0  the update is complete (--all, --watch: every run's); --help; --list;\n"
    "     --version with a valid image\n"
    "  1  an update step failed, the device was not found, the passes ran out\n"
    "     with a stage missing, or the carried image is not valid; the answer to\n"
    "     an option could not be written, or the port list could not be had;\n"
    "     the USB socket is reserved by another run; the record was not written;\n"
    "     --all, --watch: a run failed or was cut off, or --all started no run\n"
    "  2  a bad argument, or the record file cannot be opened\n"
    "\n"
    "The device's udev rules are installed as\n"
    "/usr/lib/udev/rules.d/70-firmware-updater.rules (by hand: /etc/udev/rules.d).\n"
    "See firmware_updater(1).\n";

int print_version() {
    const ByteView image = embedded_image();
    std::printf("firmware_updater %s\n", FWU_VERSION);
    std::printf("image: %zu bytes, MD5 %s\n", image.size(), to_hex(md5(image)).c_str());
    const ImageCheck check = check_firmware(image);
    if (!check.firmware) {
        std::printf("sections: unknown\nloader: not valid (data integrity error: %s)\n",
                    check.problem);
        return 1;
    }
    const FirmWare& fw = *check.firmware;
    std::printf("sections: fwupdater %zu bytes, main code %zu bytes, fpga core %zu bytes\n",
                fw.fwupdater_data.size(), fw.maincode_data.size(), fw.fpgacore_data.size());
    std::puts("loader: valid");
    return 0;
}

// One line a port of the device's ids: node, USB path, serial number, by
// tabs. The serial number is the device's own text, so it is shown escaped
// like everything else that comes from outside.
int print_device_list(const PortEnumerator& enumerator, const SocketLocks& locks) {
    const PortList list = enumerator.list_ports();
    if (list.error) {
        std::fprintf(stderr, "firmware_updater: %s\n", list.error.text().c_str());
        return 1;
    }
    for (const PortInfo& port : list.ports) {
        if (!is_device_port(port)) {
            continue;
        }
        const auto field = [](const std::string& text) {
            return text.empty() ? std::string("-") : printable(text);
        };
        const std::optional<int> holder =
            port.usb_path.empty() ? std::nullopt : locks.holder(port.usb_path);
        std::printf("%s\t%s\t%s\t%s\n", field(port.path).c_str(), field(port.usb_path).c_str(),
                    field(port.serial.value_or("")).c_str(),
                    holder ? std::to_string(*holder).c_str() : "-");
    }
    return 0;
}

// One line on stderr for an argument that is refused: `what` says which and
// why.
int bad_argument(const std::string& what) {
    std::fprintf(stderr, "firmware_updater: %s (see firmware_updater --help)\n", what.c_str());
    return 2;
}

// The option getopt returned as `c`, by its long name ("--list"), as the
// usage shows it, however it was written.
std::string option_name(const option* options, int c) {
    std::string name = "-";
    for (; options->name != nullptr; ++options) {
        if (options->val == c) {
            return name + '-' + options->name;
        }
    }
    return name + printable(std::string(1, static_cast<char>(c)));
}

// getopt's '?' for `element`, the argument it was reading: a long option it
// does not know, a value given to one that takes none, or a letter it does
// not know, which is named alone also within a group ("-lx": '-x').
std::string refused_option(const option* options, std::string_view element, int letter) {
    std::string what;
    if (element.substr(0, 2) != "--") {
        what = "unknown option '-";
        what += printable(std::string(1, static_cast<char>(letter)));
    } else if (letter != 0) {
        what = option_name(options, letter) + " takes no value: '" + printable(element);
    } else {
        what = "unknown option '";
        what += printable(element);
    }
    return what + "'";
}

// The option among `given` (as getopt returns them) that `c` may not follow:
// a question stands alone, no option is given twice, and a station (--all,
// --watch) is one or the other and picks its own USB paths. 0 for none.
int clashing(const std::string& given, int c) {
    const auto question = [](int o) { return o == 'h' || o == 'V' || o == 'l'; };
    const auto station = [](int o) { return o == 'a' || o == 'w' || o == 'p'; };
    for (const char earlier : given) {
        if (earlier == c || question(earlier) || question(c) || (station(earlier) && station(c))) {
            return earlier;
        }
    }
    return 0;
}

// What is wrong with --log-dir, or null.
const char* log_dir_problem(const CommandLine& line, bool given) {
    if (!given) {
        return nullptr;
    }
    if (!line.all && !line.watch) {
        return "--log-dir goes with --all or --watch";
    }
    struct stat dir {};
    if (stat(line.log_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        access(line.log_dir.c_str(), W_OK | X_OK) != 0) {
        return "--log-dir needs a directory this user can write to";
    }
    return nullptr;
}

// `second` refused after `first`, which it may not follow.
std::string refused_pair(const option* options, int first, int second) {
    if (first == second) {
        return option_name(options, first) + " given more than once";
    }
    return option_name(options, first) + " and " + option_name(options, second) +
           " cannot go together";
}

int bad_usb_path(std::string_view path) {
    std::fprintf(stderr,
                 "firmware_updater: not a USB path: '%s' (a bus number, '-' and the hub ports "
                 "joined by '.', such as 1-1.2; see firmware_updater --list)\n",
                 printable(path).c_str());
    return 2;
}

// A program that answers a question must say when the answer was lost (a
// full disk, a closed pipe): the caller would otherwise take a truncated
// answer for the whole one. stdout is unbuffered, so the failed write has
// already set the stream's error flag and errno.
int answered(int status) {
    if (std::ferror(stdout) == 0) {
        return status;
    }
    const int code = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "firmware_updater: write error: %s\n", std::strerror(code));
    return 1;
}

enum class Action { update, help, version, list };

}  // namespace

bool is_usb_path(const std::string& text) {
    // Numbers, one '-', then numbers joined by '.'; no empty group. The
    // kernel counts buses and ports from 1 and writes no leading zero.
    bool after_dash = false;
    bool in_number = false;
    for (const char c : text) {
        if (c >= '1' && c <= '9') {
            in_number = true;
        } else if (c == '0' && in_number) {
            // a digit after a leading 1-9
        } else if (c == '-' && !after_dash && in_number) {
            after_dash = true;
            in_number = false;
        } else if (c == '.' && after_dash && in_number) {
            in_number = false;
        } else {
            return false;
        }
    }
    return after_dash && in_number;
}

CommandLine answer_arguments(int argc, char* argv[], const PortEnumerator& enumerator,
                             const SocketLocks& locks) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"list", no_argument, nullptr, 'l'},
        {"usb-path", required_argument, nullptr, 'p'},
        {"record", required_argument, nullptr, 'r'},
        {"all", no_argument, nullptr, 'a'},
        {"watch", no_argument, nullptr, 'w'},
        {"log-dir", required_argument, nullptr, 'L'},  // long only
        {nullptr, 0, nullptr, 0},
    };
    // '+': stop at the first operand instead of moving it to the end, so
    // that it is refused in its place; ':': a missing value is told apart
    // from an unknown option. getopt itself prints nothing.
    opterr = 0;
    optind = 1;
    CommandLine line;
    Action action = Action::update;
    std::string given;  // the options given so far, as getopt returns them
    for (;;) {
        // The element that holds the option getopt returns next: with '+'
        // nothing is permuted, and within a group of short options ("-hV")
        // optind stays on the group until its last letter.
        const int at = optind;
        const int c = getopt_long(argc, argv, "+:hVlp:r:aw", long_options, nullptr);
        if (c == -1) {
            break;
        }
        const std::string_view element = at < argc ? argv[at] : "";
        if (c != ':' && c != '?') {
            if (const int earlier = clashing(given, c); earlier != 0) {
                line.status = bad_argument(refused_pair(long_options, earlier, c));
                return line;
            }
            given += static_cast<char>(c);
        }
        switch (c) {
            case 'h':
                action = Action::help;
                break;
            case 'V':
                action = Action::version;
                break;
            case 'l':
                action = Action::list;
                break;
            case 'p':
                if (!is_usb_path(optarg)) {
                    line.status = bad_usb_path(optarg);
                    return line;
                }
                line.usb_path = optarg;
                break;
            case 'r':
                if (*optarg == '\0') {
                    line.status = bad_argument("--record needs a file");
                    return line;
                }
                line.record_path = optarg;
                break;
            case 'a':
                line.all = true;
                break;
            case 'w':
                line.watch = true;
                break;
            case 'L':
                if (*optarg == '\0') {
                    line.status = bad_argument("--log-dir needs a directory");
                    return line;
                }
                line.log_dir = optarg;
                break;
            case ':':
                line.status =
                    bad_argument(optopt == 'r'   ? "--record needs a file"
                                 : optopt == 'L' ? "--log-dir needs a directory"
                                                 : "--usb-path needs a USB path, such as 1-1.2");
                return line;
            default:
                line.status = bad_argument(refused_option(long_options, element, optopt));
                return line;
        }
    }
    if (optind < argc) {
        std::string what = "unexpected argument '";
        what += printable(argv[optind]);
        line.status = bad_argument(what + "': the program takes options only");
        return line;
    }
    if (const char* problem = log_dir_problem(line, given.find('L') != std::string::npos)) {
        line.status = bad_argument(problem);
        return line;
    }
    errno = 0;  // what answered() reports is then this answer's
    switch (action) {
        case Action::update:
            break;
        case Action::help:
            std::fputs(usage, stdout);
            line.status = answered(0);
            break;
        case Action::version:
            line.status = answered(print_version());
            break;
        case Action::list:
            line.status = answered(print_device_list(enumerator, locks));
            break;
    }
    return line;
}

}  // namespace fwu
