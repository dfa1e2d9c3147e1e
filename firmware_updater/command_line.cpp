#include "command_line.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console.h"

namespace fwu {

namespace {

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

// What is wrong with --log-dir, naming the directory and the reason; empty
// when nothing is.
std::string log_dir_problem(const CommandLine& line, bool given) {
    if (!given) {
        return "";
    }
    if (!line.all && !line.watch) {
        return "--log-dir goes with --all or --watch";
    }
    const std::string named = "--log-dir " + printable(line.log_dir);
    struct stat dir {};
    if (stat(line.log_dir.c_str(), &dir) != 0) {
        return named + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(dir.st_mode)) {
        return named + " is not a directory";
    }
    if (access(line.log_dir.c_str(), W_OK | X_OK) != 0) {
        const int code = errno;
        std::string why = named + " cannot be written to by uid " + std::to_string(getuid());
        if (code != EACCES) {
            why += std::string(": ") + std::strerror(code);  // a read-only file system, say
        }
        return why;
    }
    return "";
}

constexpr const char* http_needs = "--http needs [ADDR:]PORT, such as 9480 or 0.0.0.0:9480";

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

std::optional<HttpAddress> parse_http_address(const std::string& text) {
    HttpAddress address;
    std::string port = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        std::string host = text.substr(0, colon);
        port = text.substr(colon + 1);
        int family = AF_INET;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
            family = AF_INET6;
        }
        unsigned char binary[sizeof(in6_addr)];
        if (inet_pton(family, host.c_str(), binary) != 1) {
            return std::nullopt;
        }
        address.host = host;
    } else {
        address.loopbacks = true;
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    address.port = std::stoi(port);
    if (address.port > 65535) {
        return std::nullopt;
    }
    return address;
}

CommandLine read_arguments(int argc, char* argv[]) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"list", no_argument, nullptr, 'l'},
        {"usb-path", required_argument, nullptr, 'p'},
        {"record", required_argument, nullptr, 'r'},
        {"all", no_argument, nullptr, 'a'},
        {"watch", no_argument, nullptr, 'w'},
        {"log-dir", required_argument, nullptr, 'L'},  // long only
        {"http", required_argument, nullptr, 'H'},     // long only
        {"verify", no_argument, nullptr, 'Y'},         // long only
        {"no-verify", no_argument, nullptr, 'N'},      // long only
        {"state", required_argument, nullptr, 'S'},    // long only
        {nullptr, 0, nullptr, 0},
    };
    // '+': stop at the first operand instead of moving it to the end, so
    // that it is refused in its place; ':': a missing value is told apart
    // from an unknown option. getopt itself prints nothing.
    opterr = 0;
    optind = 1;
    CommandLine line;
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
                line.question = Question::help;
                break;
            case 'V':
                line.question = Question::version;
                break;
            case 'l':
                line.question = Question::list;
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
            case 'Y':
                line.verify = true;
                break;
            case 'N':
                line.no_verify = true;
                break;
            case 'S':
                if (*optarg == '\0') {
                    line.status = bad_argument("--state needs a file");
                    return line;
                }
                line.state_path = optarg;
                break;
            case 'L':
                if (*optarg == '\0') {
                    line.status = bad_argument("--log-dir needs a directory");
                    return line;
                }
                line.log_dir = optarg;
                break;
            case 'H':
                line.http = parse_http_address(optarg);
                if (!line.http) {
                    line.status = bad_argument(http_needs);
                    return line;
                }
                break;
            case ':':
                line.status =
                    bad_argument(optopt == 'r'   ? "--record needs a file"
                                 : optopt == 'L' ? "--log-dir needs a directory"
                                 : optopt == 'S' ? "--state needs a file"
                                 : optopt == 'H' ? http_needs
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
    if (const std::string problem = log_dir_problem(line, given.find('L') != std::string::npos);
        !problem.empty()) {
        line.status = bad_argument(problem);
        return line;
    }
    if (line.http && !line.all && !line.watch) {
        line.status = bad_argument("--http goes with --all or --watch");
        return line;
    }
    if (line.no_verify && !line.all && !line.watch) {
        line.status = bad_argument("--no-verify goes with --all or --watch");
        return line;
    }
    if (line.no_verify && line.verify) {
        line.status = bad_argument("--verify and --no-verify cannot go together");
        return line;
    }
    if (!line.state_path.empty() && !line.all && !line.watch) {
        line.status = bad_argument("--state goes with --all or --watch");
        return line;
    }
    return line;
}

}  // namespace fwu
