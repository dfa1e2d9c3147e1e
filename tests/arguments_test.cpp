// The real program asked for help, its version or with a wrong argument, on a
// mocked machine with the device plugged in: it answers and leaves the
// device alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "support/mocked_machine.h"
#include "support/node_watch.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// The help rows compare this as a prefix (out_is_prefix), so the option descriptions that follow
// the usage can change without touching the tests, while a change to these first options must be
// made here too.
const std::string usage_start =
    "Usage: firmware_updater [--usb-path PATH] [--record FILE] [--verify]\n";

// A refused argument: one line that says which and why.
std::string refused(const std::string& what) {
    // The result is the whole of stderr, final newline included, because the test compares it for
    // equality: a second line or a missing hint fails the row.
    return "firmware_updater: " + what + " (see firmware_updater --help)\n";
}

// One text serves three rows: --http without a value, with a host given by name, and with port
// 65536. The program gives the same answer whichever part of the value is wrong.
const std::string http_needs = refused("--http needs [ADDR:]PORT, such as 9480 or 0.0.0.0:9480");

// `shown` is the operand as the program prints it between the quotes. The prefix and the --help
// hint come from refused(), so a change of wording there reaches these rows as well.
std::string unexpected(const std::string& shown) {
    return refused("unexpected argument '" + shown + "': the program takes options only");
}

// Not built on refused(), since this message points to --list instead of --help. `shown` is the
// escaped form of the argument: for the argument 1-1 followed by a newline, the row passes 1-1\x0a
// spelled out in characters.
std::string bad_usb_path(const std::string& shown) {
    return "firmware_updater: not a USB path: '" + shown +
           "' (a bus number, '-' and the hub ports joined by '.', such as 1-1.2; see "
           "firmware_updater --list)\n";
}

// The carried image as md5sum and the image's header see it.
const std::string carried_version =
    "firmware_updater " FWU_VERSION
    "\n"
    "image: 211240 bytes, MD5 df9e9a45a980b15e934a8107db8bf0b8\n"
    "sections: fwupdater 19472 bytes, main code 91672 bytes, fpga core 100028 bytes\n"
    "loader: valid\n";

// An empty image: the MD5 of no bytes.
const std::string empty_version = "firmware_updater " FWU_VERSION
                                  "\n"
                                  "image: 0 bytes, MD5 d41d8cd98f00b204e9800998ecf8427e\n"
                                  "sections: unknown\n"
                                  "loader: not valid (data integrity error: wrong size)\n";

// One row of the tables below: a command line and everything it must produce. Rows are filled by
// position, so a new field belongs at the end with a default, or every row has to change.
struct Invocation {
    // Becomes the last part of the test's name through the lambda given to each instantiation, so
    // it may hold only letters, digits and underscores and must be unique within its table. The
    // same name in two tables, such as Empty, is fine because the instantiation's prefix differs.
    const char* name;
    // Path of the binary to run, from a macro set by the build. It differs between rows because
    // the firmware image is part of the program: the row for an invalid image needs another
    // binary.
    const char* program;
    // Arguments after the program's own name, handed over one by one without a shell, so control
    // bytes and an empty argument arrive as written.
    std::vector<std::string> args;
    int exit_status;
    std::string out;  // the whole of stdout, or its start when out_is_prefix
    // Compared whole in every row, also when out_is_prefix is set.
    std::string err;
    bool out_is_prefix = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Invocation. Without it a failure would show the parameter as a dump of its bytes.
void PrintTo(const Invocation& c, std::ostream* os) {
    *os << c.name;
}

// The slave's settings, read through the master.
termios line_settings(int master_fd) {
    // Zeroed first, because a failing tcgetattr is recorded by EXPECT and the function still
    // returns: the caller then compares defined values instead of indeterminate ones.
    termios settings{};
    EXPECT_EQ(tcgetattr(master_fd, &settings), 0);
    return settings;
}

// Compares the flag words and both speeds field by field, since memcmp would also look at padding.
// The control characters in c_cc take no part, so a change to those alone goes unnoticed here.
bool same_line_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// What the program under the mock really opens for the node `path`: the
// pty slave that the testbed's node links to.
std::string real_node(const MockedMachine& machine, const std::string& path) {
    // The two are joined as strings on purpose: `path` starts with a slash, and the path operator
    // / would drop the root in front of an absolute right-hand side. canonical() follows the links
    // and throws if the node does not exist, so the port must have been added first.
    return std::filesystem::canonical(machine.root_dir() + path).string();
}

// Carries no state of its own: each row builds its machine, device and watch inside the test body.
// Four tables feed it: Program, Refused, NotAUsbPath and Station.
class Arguments : public ::testing::TestWithParam<Invocation> {};

// Runs one row against a machine with a matching device present, then checks two things: the
// answer (status, stdout, stderr, time taken) and that the port was left alone, by three
// independent traces: opens of the node, line settings, and what the simulated device saw.
TEST_P(Arguments, AnsweredWithoutTouchingTheDevice) {
    const Invocation& c = GetParam();
    MockedMachine machine;
    // These are the ids that --list looks for, so the program could find and open this port if it
    // went that far. The List rows count on it being the first USB port added, which puts it at
    // 1-1.
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    SimDevice device(machine.master_fd(path), SimConfig{});
    // Taken after the simulated device is set up and before the program starts, so that a later
    // difference can be put down to the program.
    const termios before = line_settings(machine.master_fd(path));
    // Must exist before the program runs: an open that happened earlier would not be counted.
    const OpensAndCloses watch(real_node(machine, path));

    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The 10 seconds only stop a hanging program from blocking the test run. The bound that
    // matters is the 2 seconds checked below.
    const auto result = run_process(argv, 10s, machine.child_env());
    // Ends the test at once, since the status and output of a program that ran into the time limit
    // say nothing about its answer.
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (c.out_is_prefix) {
        // substr cuts at the end of the output when that is shorter than the expected start, so a
        // short answer fails the comparison instead of throwing. The full output is added to the
        // message because the comparison shows just its start.
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, c.err);
    // No image check where none is asked for, and never a pause.
    EXPECT_EQ(result.out.find("firmware leng"), std::string::npos);
    // Well below the 10 second limit, so that a wait of a few seconds shows up as a failure of its
    // own rather than passing unnoticed.
    EXPECT_LT(result.elapsed, 2s);

    // Had the program opened the port, the node would have seen it, even an
    // open that writes nothing; the program would have set its line up (raw,
    // 115200 baud), which a pty keeps after the close; and the device may
    // have seen the slave open.
    EXPECT_EQ(watch.count(), 0) << "the port was opened";
    // The simulated device learns of an open or of data with some delay. Checked at once, its
    // empty record could merely mean that it had not looked yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(same_line_settings(line_settings(machine.master_fd(path)), before));
    EXPECT_EQ(device.received(), Bytes{});
    const auto events = device.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
}

// Questions the program answers. Help and version exit with 0, but --version on an image the
// loader refuses exits with 1 while still giving its answer on stdout and nothing on stderr. A
// listed port is one line of four fields cut apart by tabs, with a dash for a serial number the
// device does not have.
INSTANTIATE_TEST_SUITE_P(
    Program, Arguments,
    ::testing::Values(
        Invocation{"Help", FWU_PROGRAM, {"--help"}, 0, usage_start, "", true},
        Invocation{"HelpShort", FWU_PROGRAM, {"-h"}, 0, usage_start, "", true},
        Invocation{"Version", FWU_PROGRAM, {"--version"}, 0, carried_version, ""},
        Invocation{"VersionShort", FWU_PROGRAM, {"-V"}, 0, carried_version, ""},
        Invocation{"VersionOfAnInvalidImage",
                   FWU_EMPTY_IMAGE_PROGRAM,
                   {"--version"},
                   1,
                   empty_version,
                   ""},
        // The attached device, on the first USB socket, without a serial
        // number.
        Invocation{"List", FWU_PROGRAM, {"--list"}, 0, "/dev/ttyACM0\t1-1\t-\t-\n", ""},
        Invocation{"ListShort", FWU_PROGRAM, {"-l"}, 0, "/dev/ttyACM0\t1-1\t-\t-\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused arguments: the option itself is named, also within a group of
// short options, as are two options that may not go together.
INSTANTIATE_TEST_SUITE_P(
    Refused, Arguments,
    ::testing::Values(
        Invocation{"UnknownLongOption",
                   FWU_PROGRAM,
                   {"--update"},
                   2,
                   "",
                   refused("unknown option '--update'")},
        Invocation{"UnknownBeforeAnOption",
                   FWU_PROGRAM,
                   {"-x", "--help"},
                   2,
                   "",
                   refused("unknown option '-x'")},
        Invocation{
            "UnknownLetterInAGroup", FWU_PROGRAM, {"-lx"}, 2, "", refused("unknown option '-x'")},
        Invocation{"ControlBytesInALongOption",
                   FWU_PROGRAM,
                   {"--\n\x1b[2J\\\x7f\xff"},
                   2,
                   "",
                   refused("unknown option '--\\x0a\\x1b[2J\\x5c\\x7f\\xff'")},
        Invocation{"ControlByteAsALetter",
                   FWU_PROGRAM,
                   {"-l\x7f"},
                   2,
                   "",
                   refused("unknown option '-\\x7f'")},
        Invocation{"OptionGivenAValue",
                   FWU_PROGRAM,
                   {"--list=all"},
                   2,
                   "",
                   refused("--list takes no value: '--list=all'")},
        Invocation{"ShortenedOptionGivenAValue",
                   FWU_PROGRAM,
                   {"--vers=1"},
                   2,
                   "",
                   refused("--version takes no value: '--vers=1'")},
        Invocation{"VerifyTwice",
                   FWU_PROGRAM,
                   {"--verify", "-p", "1-1", "--verify"},
                   2,
                   "",
                   refused("--verify given more than once")},
        Invocation{"VerifyWithAQuestion",
                   FWU_PROGRAM,
                   {"--verify", "--list"},
                   2,
                   "",
                   refused("--verify and --list cannot go together")},
        Invocation{"Operand", FWU_PROGRAM, {"/dev/ttyACM0"}, 2, "", unexpected("/dev/ttyACM0")},
        Invocation{"Empty", FWU_PROGRAM, {""}, 2, "", unexpected("")},
        Invocation{"OptionThenMore", FWU_PROGRAM, {"--version", "now"}, 2, "", unexpected("now")},
        Invocation{
            "UsbPathThenOperand", FWU_PROGRAM, {"--usb-path=1-1", "now"}, 2, "", unexpected("now")},
        Invocation{
            "OperandAfterTheEndOfOptions", FWU_PROGRAM, {"--", "-l"}, 2, "", unexpected("-l")},
        Invocation{"TwoQuestions",
                   FWU_PROGRAM,
                   {"-h", "-V"},
                   2,
                   "",
                   refused("--help and --version cannot go together")},
        Invocation{"TwoQuestionsInAGroup",
                   FWU_PROGRAM,
                   {"-Vl"},
                   2,
                   "",
                   refused("--version and --list cannot go together")},
        Invocation{"QuestionWithAUsbPath",
                   FWU_PROGRAM,
                   {"-p", "1-1", "--list"},
                   2,
                   "",
                   refused("--usb-path and --list cannot go together")},
        Invocation{"UsbPathWithAQuestion",
                   FWU_PROGRAM,
                   {"-V", "--usb-path=1-1"},
                   2,
                   "",
                   refused("--version and --usb-path cannot go together")},
        Invocation{"UsbPathInAGroupWithAQuestion",
                   FWU_PROGRAM,
                   {"-lp1-1"},
                   2,
                   "",
                   refused("--list and --usb-path cannot go together")},
        Invocation{"QuestionTwice",
                   FWU_PROGRAM,
                   {"-l", "--list"},
                   2,
                   "",
                   refused("--list given more than once")},
        Invocation{"UsbPathTwice",
                   FWU_PROGRAM,
                   {"-p1-1", "--usb-path", "1-2"},
                   2,
                   "",
                   refused("--usb-path given more than once")},
        Invocation{"RecordWithAQuestion",
                   FWU_PROGRAM,
                   {"--record", "runs.json", "--list"},
                   2,
                   "",
                   refused("--record and --list cannot go together")},
        Invocation{"QuestionWithARecord",
                   FWU_PROGRAM,
                   {"-V", "-r", "runs.json"},
                   2,
                   "",
                   refused("--version and --record cannot go together")},
        Invocation{"RecordTwice",
                   FWU_PROGRAM,
                   {"-rruns.json", "-p", "1-1", "--record=more.json"},
                   2,
                   "",
                   refused("--record given more than once")},
        Invocation{
            "RecordEmpty", FWU_PROGRAM, {"--record="}, 2, "", refused("--record needs a file")},
        Invocation{"RecordMissing", FWU_PROGRAM, {"-r"}, 2, "", refused("--record needs a file")},
        Invocation{"UsbPathMissing",
                   FWU_PROGRAM,
                   {"--usb-path"},
                   2,
                   "",
                   refused("--usb-path needs a USB path, such as 1-1.2")}),
    [](const auto& info) { return std::string(info.param.name); });

// USB paths that are not of the form bus-port[.port]...: refused before any
// port is looked at, with the path shown on one line.
INSTANTIATE_TEST_SUITE_P(
    NotAUsbPath, Arguments,
    ::testing::Values(
        Invocation{"BusOnly", FWU_PROGRAM, {"-p", "1"}, 2, "", bad_usb_path("1")},
        Invocation{"NoPort", FWU_PROGRAM, {"-p", "1-"}, 2, "", bad_usb_path("1-")},
        Invocation{"NoBus", FWU_PROGRAM, {"-p", "-1"}, 2, "", bad_usb_path("-1")},
        Invocation{"EmptyPort", FWU_PROGRAM, {"-p", "1-1."}, 2, "", bad_usb_path("1-1.")},
        Invocation{"TwoDots", FWU_PROGRAM, {"-p", "1-1..2"}, 2, "", bad_usb_path("1-1..2")},
        Invocation{"TwoDashes", FWU_PROGRAM, {"-p", "1-1-2"}, 2, "", bad_usb_path("1-1-2")},
        Invocation{"Letter", FWU_PROGRAM, {"-p", "a-1"}, 2, "", bad_usb_path("a-1")},
        Invocation{"Interface", FWU_PROGRAM, {"-p", "1-1:1.0"}, 2, "", bad_usb_path("1-1:1.0")},
        Invocation{"Path", FWU_PROGRAM, {"--usb-path=../1-1"}, 2, "", bad_usb_path("../1-1")},
        Invocation{"Empty", FWU_PROGRAM, {"--usb-path="}, 2, "", bad_usb_path("")},
        Invocation{"ControlBytes", FWU_PROGRAM, {"-p", "1-1\n"}, 2, "", bad_usb_path("1-1\\x0a")},
        // Buses and ports count from 1, written without a leading zero.
        Invocation{"BusZero", FWU_PROGRAM, {"-p", "0-1"}, 2, "", bad_usb_path("0-1")},
        Invocation{"BusLeadingZero", FWU_PROGRAM, {"-p", "01-1"}, 2, "", bad_usb_path("01-1")},
        Invocation{"PortZero", FWU_PROGRAM, {"-p", "1-0"}, 2, "", bad_usb_path("1-0")},
        Invocation{"PortLeadingZero", FWU_PROGRAM, {"-p", "1-01"}, 2, "", bad_usb_path("1-01")},
        Invocation{"HubPortZero", FWU_PROGRAM, {"-p", "1-1.0"}, 2, "", bad_usb_path("1-1.0")},
        Invocation{
            "HubPortLeadingZero", FWU_PROGRAM, {"-p", "1-2.03"}, 2, "", bad_usb_path("1-2.03")}),
    [](const auto& info) { return std::string(info.param.name); });

// The station's options in the wrong company, and --log-dir without a
// directory to write to: refused before any port is looked at.
INSTANTIATE_TEST_SUITE_P(
    Station, Arguments,
    ::testing::Values(
        Invocation{"AllAndWatch",
                   FWU_PROGRAM,
                   {"-a", "-w"},
                   2,
                   "",
                   refused("--all and --watch cannot go together")},
        Invocation{"AllWithAUsbPath",
                   FWU_PROGRAM,
                   {"--all", "-p", "1-1"},
                   2,
                   "",
                   refused("--all and --usb-path cannot go together")},
        Invocation{"UsbPathThenWatch",
                   FWU_PROGRAM,
                   {"-p", "1-1", "--watch"},
                   2,
                   "",
                   refused("--usb-path and --watch cannot go together")},
        Invocation{"WatchWithAQuestion",
                   FWU_PROGRAM,
                   {"-w", "--list"},
                   2,
                   "",
                   refused("--watch and --list cannot go together")},
        Invocation{"LogDirAlone",
                   FWU_PROGRAM,
                   {"--log-dir", "/tmp"},
                   2,
                   "",
                   refused("--log-dir goes with --all or --watch")},
        Invocation{"LogDirMissing",
                   FWU_PROGRAM,
                   {"--watch", "--log-dir"},
                   2,
                   "",
                   refused("--log-dir needs a directory")},
        Invocation{"LogDirNotADirectory",
                   FWU_PROGRAM,
                   {"--all", "--log-dir=/dev/null"},
                   2,
                   "",
                   refused("--log-dir /dev/null is not a directory")},
        Invocation{"LogDirAbsent",
                   FWU_PROGRAM,
                   {"--watch", "--log-dir", "/nonexistent/logs"},
                   2,
                   "",
                   refused("--log-dir /nonexistent/logs: No such file or directory")},
        Invocation{"HttpAlone",
                   FWU_PROGRAM,
                   {"--http", "9480"},
                   2,
                   "",
                   refused("--http goes with --all or --watch")},
        Invocation{"HttpMissing", FWU_PROGRAM, {"--watch", "--http"}, 2, "", http_needs},
        Invocation{"HttpHostByName",
                   FWU_PROGRAM,
                   {"--watch", "--http", "localhost:9480"},
                   2,
                   "",
                   http_needs},
        Invocation{"HttpPortTooLarge", FWU_PROGRAM, {"--all", "--http=65536"}, 2, "", http_needs}),
    [](const auto& info) { return std::string(info.param.name); });

// --http's address: a port alone is loopback's, on both families; another
// address only as digits, an IPv6 one in brackets.
TEST(HttpAddress, IsAPortOrAnAddressAndAPort) {
    // The expected result of one parse, holding the three fields of HttpAddress that are compared
    // below.
    struct Address {
        std::string host;
        int port;
        bool loopbacks;
    };
    // An empty optional means the text must be refused. The accepted rows include both ends of the
    // port range, 0 and 65535. The refused ones show the edges: 65536 is one too many, signs and
    // trailing letters are not digits, ::1:80 lacks the brackets that separate address and port,
    // and brackets around an IPv4 address are not allowed.
    const struct {
        const char* text;
        std::optional<Address> address;
    } cases[] = {
        {"9480", Address{"127.0.0.1", 9480, true}},
        {"0", Address{"127.0.0.1", 0, true}},
        {"127.0.0.1:9480", Address{"127.0.0.1", 9480, false}},
        {"0.0.0.0:80", Address{"0.0.0.0", 80, false}},
        {"[::1]:65535", Address{"::1", 65535, false}},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"+80", std::nullopt},
        {"80x", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"localhost:80", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<HttpAddress> parsed = parse_http_address(c.text);
        // Has to be an ASSERT: once both sides agree, a parsed value implies an expected one, so
        // c.address can be dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->host, c.address->host) << c.text;
            EXPECT_EQ(parsed->port, c.address->port) << c.text;
            EXPECT_EQ(parsed->loopbacks, c.address->loopbacks) << c.text;
        }
    }
    // The way back from a parsed address to text. The parser hands out an IPv6 host without
    // brackets, so they have to be put back here, or the port could not be told from the address.
    EXPECT_EQ(host_and_port("::1", 9480), "[::1]:9480");
    EXPECT_EQ(host_and_port("127.0.0.1", 9480), "127.0.0.1:9480");
}

// A station asked for a board whose module it cannot trust or find: one
// line saying why, nothing served, and the station goes on without it (a
// stop signal ends it with status 0). Each case in a copy of the build's
// tree (bin/ and lib/firmware-updater/), the module spoilt in it.
TEST(BoardModule, RefusedOrMissingLeavesTheStationWithoutIt) {
    namespace fs = std::filesystem;
    // Each row spoils the module in one way and gives the reason the station must print for it.
    // The row that changes the owner needs a test run with the privilege to chown.
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. It gets the path
        // of the copied module and changes that copy in place, so the build's own module stays as
        // it was.
        void (*spoil)(const fs::path& module);
        std::string why;  // after "<module>"
    } cases[] = {
        {"missing", [](const fs::path& m) { fs::remove(m); }, ": No such file or directory"},
        {"group-writable",
         [](const fs::path& m) {
             // perm_options::add keeps the permission bits the copy already has. The default would
             // replace the whole mode by this single bit, and the row would no longer test just
             // the group's write permission.
             fs::permissions(m, fs::perms::group_write, fs::perm_options::add);
         },
         " is writable by others than its owner"},
        {"world-writable",
         [](const fs::path& m) {
             // As in the row before, the bit is added to the existing mode; here it is the one for
             // everybody else.
             fs::permissions(m, fs::perms::others_write, fs::perm_options::add);
         },
         " is writable by others than its owner"},
        {"a directory",
         [](const fs::path& m) {
             // The file has to go first, because create_directory does not replace a regular file
             // of the same name.
             fs::remove(m);
             fs::create_directory(m);
         },
         " is not a regular file"},
        {"another user's", [](const fs::path& m) { ASSERT_EQ(chown(m.c_str(), 65534, 65534), 0); },
         " is owned by user 65534, neither root nor the program's owner"},
    };
    // Shared by all rows. No USB port is added to it, so the station finds no unit to update and
    // its output is that of starting and stopping alone.
    MockedMachine machine;
    for (const auto& c : cases) {
        // Puts the row's name into every failure message of this round, as the rows share the same
        // assertions.
        SCOPED_TRACE(c.name);
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array, and
        // one set anew in every round: a second call needs the X's back.
        char name[] = "/tmp/fwu-tree-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        const fs::path tree = name;
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib/firmware-updater");
        // The program is copied as well because it looks for the module relative to its own place:
        // started from this tree's bin, it must name the board.so in this tree's
        // lib/firmware-updater.
        fs::copy_file(FWU_PROGRAM, tree / "bin/firmware_updater");
        const fs::path module = tree / "lib/firmware-updater/board.so";
        fs::copy_file(FWU_BOARD_MODULE, module);
        c.spoil(module);

        // The whole line, newline included. For the removed module it ends in board.so: No such
        // file or directory; updating units without it.
        const std::string line = "firmware_updater: board not available: " + module.string() +
                                 c.why + "; updating units without it\n";
        // A bare 0 is a valid value for --http and stands for loopback with a port the system
        // picks, so that test runs side by side do not compete for a fixed port.
        Process station({(tree / "bin/firmware_updater").string(), "--watch", "--http", "0"},
                        machine.child_env());
        // Measured on the steady clock, so that setting the system time during the test neither
        // cuts the wait short nor stretches it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Leaves on whichever comes first, the line or the deadline, and judges nothing. If the
        // line never came, the ends_with check below reports it together with the whole of stderr.
        while (station.err_so_far().find(line) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        // Sent after the wait, so the station has normally settled the question of the board by
        // then and the status tells how it stops, not how it starts.
        kill(station.pid(), SIGTERM);
        const ProcessResult result = station.wait(10s);
        // Removed before the assertions, because a failing ASSERT returns from the test and would
        // leave the tree behind in /tmp.
        fs::remove_all(tree);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        // ends_with rather than find: the refusal must also be the last thing on stderr, so a
        // station that complained and then announced a board all the same would fail.
        EXPECT_TRUE(result.err.ends_with(line)) << result.err;
        // Counts newlines, so any further line on stdout, for example about a unit, fails the row.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2)
            << result.out;  // stopping, summary
    }
}

// A module the station may trust is loaded: root's beside a program of
// another owner (as installed for a user of its own), or the program's
// owner's. Each in a copy of the build's tree; the station serves its board.
TEST(BoardModule, RootsOrTheProgramOwnersIsLoaded) {
    namespace fs = std::filesystem;
    // In both rows the program file belongs to a user other than root, so a module accepted as
    // root's cannot pass merely for having the same owner as the program.
    const struct {
        const char* name;
        // User ids given to the copied files; the calls below use the same numbers as group ids. 0
        // is root, and 65534 serves as some other user.
        uid_t program_owner, module_owner;
    } cases[] = {
        {"root's beside another owner's program", 65534, 0},
        {"the program owner's", 65534, 65534},
    };
    MockedMachine machine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[] = "/tmp/fwu-tree-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        const fs::path tree = name;
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib/firmware-updater");
        const fs::path program = tree / "bin/firmware_updater";
        const fs::path module = tree / "lib/firmware-updater/board.so";
        fs::copy_file(FWU_PROGRAM, program);
        fs::copy_file(FWU_BOARD_MODULE, module);
        // Changing owners needs privilege, so without it the test fails here, before a station is
        // started. Both stations are launched in the same way; just the owners of the files differ
        // between the rows.
        ASSERT_EQ(chown(program.c_str(), c.program_owner, c.program_owner), 0);
        ASSERT_EQ(chown(module.c_str(), c.module_owner, c.module_owner), 0);

        Process station({program.string(), "--watch", "--http", "127.0.0.1:0"},
                        machine.child_env());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits for the announcement only. The text of a refusal, board not available, does not
        // contain these words, so a refused module runs into the deadline and is reported by the
        // check below.
        while (station.err_so_far().find("board at") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        kill(station.pid(), SIGTERM);
        const ProcessResult result = station.wait(10s);
        fs::remove_all(tree);
        // Stops at the colon because port 0 lets the system choose, and the number that follows is
        // different from run to run.
        EXPECT_NE(result.err.find("firmware_updater: board at http://127.0.0.1:"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }
}

// The names the kernel gives, whatever the size of their numbers.
TEST(UsbPath, KernelNamesAreAccepted) {
    // The accepting side of the NotAUsbPath table, asked of the function directly. The names cover
    // numbers of several digits in the bus, the port and the hub ports, and a chain of five ports
    // (127-15.7.3.1.2).
    for (const char* path : {"1-1", "2-10", "10-1.20", "3-2.4.1", "127-15.7.3.1.2"}) {
        EXPECT_TRUE(is_usb_path(path)) << path;
    }
}

// An answer that cannot be written is not given: one line on stderr and
// status 1, so that a caller never takes a cut-off answer for the whole.
class LostAnswer : public ::testing::TestWithParam<const char*> {};

// Writes to /dev/full fail with ENOSPC, which makes the answer impossible to deliver while the
// program itself runs normally. A device is attached so that --list has a line to write.
TEST_P(LostAnswer, IsReportedWithStatusOne) {
    MockedMachine machine;
    machine.add_usb_serial("ttyACM0", "0483", "5740");
    // The word after the script becomes $0 in the shell, so the program's path needs no quoting
    // inside the script. exec replaces the shell by the program, which makes the status the
    // program's own. The shell's redirection takes the place of the stdout that run_process would
    // capture.
    const auto result = run_process(
        {"/bin/sh", "-c", std::string("exec \"$0\" ") + GetParam() + " >/dev/full", FWU_PROGRAM},
        10s, machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "firmware_updater: write error: No space left on device\n");
}

// No name function here: the options contain dashes, which test names may not, so the tests are
// numbered 0 to 2 by default.
INSTANTIATE_TEST_SUITE_P(Program, LostAnswer, ::testing::Values("--help", "--version", "--list"));

// --list on machines with other ports and other devices beside the device's:
// one line a port of the device's ids, none opened.
struct Listing {
    // Used as the test's name, with the same limits as the name of an Invocation.
    const char* name;
    std::vector<const char*> serials;  // one a device of the device's ids; "" for none
    // Without the final newline. Give them in sorted order: the test sorts the program's lines but
    // not these before comparing the two.
    std::vector<std::string> lines;    // in any order
};

void PrintTo(const Listing& c, std::ostream* os) {
    *os << c.name;
}

class DeviceList : public ::testing::TestWithParam<Listing> {};

// Builds a machine from the row's serial numbers, with a simulated device behind each matching
// port and a watch on every node, runs --list once, then compares the lines and checks that no
// port was opened.
TEST_P(DeviceList, ShowsEachDeviceWithItsPathAndSerialNumberAndOpensNoPort) {
    MockedMachine machine;
    // Two ports that must not be listed: one that is not on USB and one with other ids. The USB
    // one takes the first socket, which is why the devices of the rows start at 1-2 and not at
    // 1-1.
    std::vector<std::string> nodes{machine.add_plain_serial("ttyS0"),
                                   machine.add_usb_serial("ttyUSB0", "0403", "6001", "OTHER")};
    std::vector<std::unique_ptr<SimDevice>> devices;
    int n = 0;
    // Nodes are numbered in the order of the serials: for the row with two devices, ttyACM0 gets
    // 0001 and sits at 1-2, ttyACM1 has no serial number and sits at 1-3.
    for (const char* serial : GetParam().serials) {
        nodes.push_back(
            machine.add_usb_serial("ttyACM" + std::to_string(n++), "0483", "5740", serial));
        devices.push_back(
            std::make_unique<SimDevice>(machine.master_fd(nodes.back()), SimConfig{}));
    }
    // Every port, the device's and the others, watched where the program
    // would open it.
    std::vector<std::unique_ptr<OpensAndCloses>> watches;
    // Built in the order of `nodes`, since the check after the run pairs the two by index, and
    // before the program starts, so that no open is missed.
    for (const std::string& node : nodes) {
        watches.push_back(std::make_unique<OpensAndCloses>(real_node(machine, node)));
    }

    const auto result = run_process({FWU_PROGRAM, "--list"}, 10s, machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines;
    // Cuts the output at the newlines: for a\nb\n, `at` goes 0, 2, 4 and the search from 4 finds
    // nothing more. Text after the last newline is dropped, so a line that was not ended shows up
    // as one line too few.
    for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos;
         at = end + 1) {
        lines.push_back(result.out.substr(at, end - at));
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, GetParam().lines) << result.out;

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(watches[i]->count(), 0) << nodes[i] << " was opened";
    }
    // The same grace period as in the Arguments test, waited once for all devices.
    std::this_thread::sleep_for(100ms);
    for (const auto& device : devices) {
        EXPECT_EQ(device->received(), Bytes{});
        const auto events = device->events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
    }
}

// The row None still has the two foreign ports on its machine, so its empty list shows that they
// are left out. In the last row the tab inside the serial number comes out as the four characters
// \x09, which leaves exactly three real tabs in the line.
INSTANTIATE_TEST_SUITE_P(
    Machines, DeviceList,
    ::testing::Values(
        Listing{"None", {}, {}}, Listing{"One", {"0001"}, {"/dev/ttyACM0\t1-2\t0001\t-"}},
        Listing{"TwoOneWithoutSerialNumber",
                {"0001", ""},
                {"/dev/ttyACM0\t1-2\t0001\t-", "/dev/ttyACM1\t1-3\t-\t-"}},
        // The device's own text, shown on one line and
        // still cut apart at the tabs.
        Listing{"SerialNumberWithBlanksAndATab", {"A 1\tB"}, {"/dev/ttyACM0\t1-2\tA 1\\x09B\t-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain test outside the tables. The empty stdout alone would look like a machine without
// devices, so the status and the error line are what tell a caller that the list could not be
// made.
TEST(DeviceList, FailsWhenThePortListCannotBeHad) {
    MockedMachine machine;
    machine.add_usb_serial("ttyACM0", "0483", "5740");
    // A class directory that is a file: udev can tell nothing about any tty.
    const std::string class_dir = machine.root_dir() + "/sys/class";
    // The directory must be gone first, since a file cannot be opened for writing where a
    // directory stands.
    std::filesystem::remove_all(class_dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program looks at the file.
    std::ofstream(class_dir) << "not a directory\n";

    const auto result = run_process({FWU_PROGRAM, "--list"}, 10s, machine.child_env());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "firmware_updater: Error while enumerating serial ports: not a directory\n");
}

}  // namespace
}  // namespace fwu::test
