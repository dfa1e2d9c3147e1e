/*
 * Checks how USB ids are formatted, how serial ports are listed, and that a mocked tty behaves as
 * the program needs. The formatter is called directly; the rest runs the list_ports program as a
 * child, whose environment from child_env() puts it on a MockedMachine, and judges its exit status
 * and output. For the tests that open a port, exchange() plays the device on the master side while
 * the child uses the slave side.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/usb_id.h"
#include "support/mocked_machine.h"
#include "support/process.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using test::MockedMachine;
using test::ProcessResult;

// ---------------------------------------------------------------------------
// Ids as sysfs writes them, in the form the port list uses.

struct IdCase {
    const char* raw;
    const char* shown;
};

// The quotes keep an empty raw value visible; these cases have no names of their own, so this text
// is what tells them apart.
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << '"' << c.raw << '"';
}

class UsbIdFormat : public ::testing::TestWithParam<IdCase> {};

TEST_P(UsbIdFormat, IsFourUpperCaseHexDigits) {
    EXPECT_EQ(format_usb_id(GetParam().raw), GetParam().shown) << "raw \"" << GetParam().raw << '"';
}

// Short ids are padded and surplus leading zeros dropped, so "483" and "00483" both give "0483",
// and a final line end is ignored. Whatever is not a plain hex number of at most FFFF becomes
// "0000": "10000" is too large, and a sign, an "0x" prefix or an inner space is refused as well.
INSTANTIATE_TEST_SUITE_P(, UsbIdFormat,
                         ::testing::Values(IdCase{"0483", "0483"}, IdCase{"5740", "5740"},
                                           IdCase{"abcd", "ABCD"}, IdCase{"1a2B", "1A2B"},
                                           IdCase{"483", "0483"}, IdCase{"0", "0000"},
                                           IdCase{"ffff", "FFFF"}, IdCase{"00483", "0483"},
                                           IdCase{"0483\n", "0483"}, IdCase{"10000", "0000"},
                                           IdCase{"", "0000"}, IdCase{"\n", "0000"},
                                           IdCase{"04g3", "0000"}, IdCase{"04 83", "0000"},
                                           IdCase{"-1", "0000"}, IdCase{"0x0483", "0000"}));

// ---------------------------------------------------------------------------
// The enumerator in a program of its own, under the mock.

ProcessResult list_ports(const MockedMachine& machine) {
    return test::run_process({FWU_LIST_PORTS_PROGRAM}, 30s, machine.child_env());
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line end adds no empty line, and empty text gives no lines at all, which is what the
    // "none" case compares with. A blank line inside the text is kept and would fail the
    // comparison.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct ListCase {
    const char* name;
    std::function<void(MockedMachine&)> build;
    // "<path> <usb> <vendor> <product> <usb path> <serial>", "-" for an empty
    // field; the order of ports is udev's and not checked.
    std::vector<std::string> ports;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class Listed : public ::testing::TestWithParam<ListCase> {};

// Both sides are sorted and then compared whole, so the order is free but a port that is missing,
// extra or listed twice fails.
TEST_P(Listed, AsTheMachineHasThem) {
    MockedMachine machine;
    GetParam().build(machine);
    const ProcessResult result = list_ports(machine);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> expected = GetParam().ports;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(result.out), expected) << result.out;
}

// In these records P is the device path, N the node's name, E a property and A a sysfs attribute.
// The second record has neither N nor DEVNAME, so there is no node that could be opened.
const char* const virtual_console =
    "P: /devices/virtual/tty/tty1\nN: tty1\nE: DEVNAME=/dev/tty1\nE: SUBSYSTEM=tty\n";
const char* const tty_without_node =
    "P: /devices/platform/serial8250/tty/ttyS9\nE: SUBSYSTEM=tty\n";

INSTANTIATE_TEST_SUITE_P(
    , Listed,
    ::testing::Values(
        ListCase{"none", [](MockedMachine&) {}, {}},
        ListCase{"matching_device",
                 [](MockedMachine& m) { m.add_usb_serial("ttyACM0", "0483", "5740"); },
                 {"/dev/ttyACM0 1 0483 5740 1-1 -"}},
        ListCase{"serial_number",
                 [](MockedMachine& m) { m.add_usb_serial("ttyACM0", "0483", "5740", "3A00-17"); },
                 {"/dev/ttyACM0 1 0483 5740 1-1 3A00-17"}},
        // The path is the USB device's, not its interface's ("1-1:1.0").
        ListCase{"usb_path_behind_a_hub",
                 [](MockedMachine& m) {
                     // The tty's direct parent is the interface, which carries no ids here.
                     // Vendor, product, serial number and the path 3-2.4.1 all come from the
                     // usb_device one level further up, so the lookup must climb past the
                     // interface. A blank line separates the records.
                     m.add_records(
                         "P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.4/3-2.4.1\n"
                         "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=0483\n"
                         "A: idProduct=5740\nA: serial=HUB-1\n\n"
                         "P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.4/3-2.4.1/3-2.4.1:1.0\n"
                         "E: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n\n"
                         "P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.4/3-2.4.1/3-2.4.1:1.0/"
                         "tty/ttyACM3\nN: ttyACM3\nE: DEVNAME=/dev/ttyACM3\nE: SUBSYSTEM=tty\n");
                 },
                 {"/dev/ttyACM3 1 0483 5740 3-2.4.1 HUB-1"}},
        ListCase{"other_ids_upper_cased_and_padded",
                 [](MockedMachine& m) { m.add_usb_serial("ttyUSB0", "abcd", "12"); },
                 {"/dev/ttyUSB0 1 ABCD 0012 1-1 -"}},
        ListCase{"invalid_ids_as_zeros",
                 [](MockedMachine& m) { m.add_usb_serial("ttyACM0", "zz", "12345"); },
                 {"/dev/ttyACM0 1 0000 0000 1-1 -"}},
        ListCase{"not_on_usb",
                 [](MockedMachine& m) { m.add_plain_serial("ttyS0"); },
                 {"/dev/ttyS0 0 - - - -"}},
        ListCase{"unopenable_node_still_listed",
                 [](MockedMachine& m) { m.add_unopenable_usb_serial("ttyACM0", "0483", "5740"); },
                 {"/dev/ttyACM0 1 0483 5740 1-1 -"}},
        ListCase{"virtual_and_nodeless_ttys_left_out",
                 [](MockedMachine& m) {
                     // The plain port is there so that the expected list is not empty: an
                     // enumerator that found nothing at all would fail too.
                     m.add_records(virtual_console);
                     m.add_records(tty_without_node);
                     m.add_plain_serial("ttyS0");
                 },
                 {"/dev/ttyS0 0 - - - -"}},
        ListCase{"several",
                 [](MockedMachine& m) {
                     // USB devices take sockets in the order they are added, 1-1 and then 1-2; the
                     // plain port between them uses none.
                     m.add_usb_serial("ttyACM0", "0483", "5740");
                     m.add_plain_serial("ttyS0");
                     m.add_usb_serial("ttyACM1", "1234", "5678");
                 },
                 {"/dev/ttyACM0 1 0483 5740 1-1 -", "/dev/ttyS0 0 - - - -",
                  "/dev/ttyACM1 1 1234 5678 1-2 -"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdevEnumerator, ListFailsAsAWholeWhenSysfsCannotBeScanned) {
    MockedMachine machine;
    machine.add_usb_serial("ttyACM0", "0483", "5740");
    // A class directory that is a file: udev can tell nothing about any tty.
    const std::string class_dir = machine.root_dir() + "/sys/class";
    // The directory has to go before a file can take its name. The temporary stream is closed at
    // the end of its statement, so the file is complete before the child starts.
    std::filesystem::remove_all(class_dir);
    std::ofstream(class_dir) << "not a directory\n";

    const ProcessResult result = list_ports(machine);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error while enumerating serial ports: not a directory\n");
}

// ---------------------------------------------------------------------------
// Talking through the mocked tty the way the program opens its port.

// Whether the child has ended, leaving it for Process::wait() to reap.
bool has_ended(const test::Process& child) {
    // With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid
    // at 0, so the return value alone would not do. WNOWAIT keeps the exit status for the later
    // wait().
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child.pid();
}

// Runs list_ports --open `dev` and plays the device on its master: waits for
// "hi" and answers "ok". What the master heard lands in `heard`.
ProcessResult exchange(const MockedMachine& machine, const std::string& dev, std::string& heard) {
    test::Process child({FWU_LIST_PORTS_PROGRAM, "--open", dev}, machine.child_env());
    const int master = machine.master_fd(dev);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    heard.clear();
    // Ends on two bytes, on the deadline or when the child has gone, so a child that fails to open
    // its port does not hold the test for 20 s. The 100 ms limit on poll gets these conditions
    // checked again while nothing arrives.
    while (heard.size() < 2 && std::chrono::steady_clock::now() < deadline && !has_ended(child)) {
        pollfd p{master, POLLIN, 0};
        // While no slave is open, poll returns at once with POLLHUP and the read below fails, so
        // the short sleep there is what keeps this loop from spinning.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[64];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            heard.append(buffer, static_cast<std::size_t>(n));
        } else {
            // EIO while no slave is open (yet, or any more): wait for it.
            std::this_thread::sleep_for(10ms);
        }
    }
    // Only an exact "hi" is answered. After anything else the child gets no reply, and the caller
    // sees the fault in heard and in the child's result.
    if (heard == "hi") {
        EXPECT_EQ(write(master, "ok", 2), 2);
    }
    return child.wait(30s);
}

TEST(MockedTty, TakesRawTermiosAndExclusiveUseAndCarriesBytesBothWays) {
    MockedMachine machine;
    const std::string dev = machine.add_usb_serial("ttyACM0", "0483", "5740");
    std::string heard;
    const ProcessResult result = exchange(machine, dev, heard);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(heard, "hi");
    EXPECT_EQ(result.out, "reply ok\n");
}

TEST(MockedTty, UnopenableNodeFailsToOpenInsteadOfReachingTheHost) {
    MockedMachine machine;
    const std::string dev = machine.add_unopenable_usb_serial("ttyACM0", "0483", "5740");
    const ProcessResult result =
        test::run_process({FWU_LIST_PORTS_PROGRAM, "--open", dev}, 30s, machine.child_env());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("open: ", 0), 0u) << result.err;
}

TEST(MockedTty, HiddenPortIsGoneUntilRestoredAndKeepsItsMaster) {
    MockedMachine machine;
    const std::string dev = machine.add_usb_serial("ttyACM0", "0483", "5740");
    machine.add_plain_serial("ttyS0");
    // Listed in sorted order, since it is compared with the output of sorted_lines.
    const std::vector<std::string> both{"/dev/ttyACM0 1 0483 5740 1-1 -", "/dev/ttyS0 0 - - - -"};
    std::string heard;
    // Shows that the port works before it is hidden, so that the failed open further down can be
    // put down to hide().
    ASSERT_EQ(exchange(machine, dev, heard).out, "reply ok\n");

    machine.hide("ttyACM0");
    ProcessResult listed = list_ports(machine);
    EXPECT_EQ(listed.out, "/dev/ttyS0 0 - - - -\n");
    const ProcessResult opened =
        test::run_process({FWU_LIST_PORTS_PROGRAM, "--open", dev}, 30s, machine.child_env());
    EXPECT_EQ(opened.exit_status, 1);
    EXPECT_EQ(opened.err.rfind("open: ", 0), 0u) << opened.err;

    machine.restore("ttyACM0");
    listed = list_ports(machine);
    EXPECT_EQ(sorted_lines(listed.out), both);
    // exchange() empties heard first, so the "hi" checked next comes from this second run and not
    // from the one before the port was hidden.
    const ProcessResult again = exchange(machine, dev, heard);
    EXPECT_EQ(heard, "hi");
    EXPECT_EQ(again.out, "reply ok\n") << again.err;
}

}  // namespace
}  // namespace fwu
