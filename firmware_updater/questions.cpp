/*
 * Turns a command line's question into text on stdout and an exit status. answer_question() picks
 * a printer, which returns the status that its content calls for and does not look at failed
 * writes itself; answered() then checks stdout once and replaces that status with 1 if output was
 * lost. The stream's error flag and errno are the state these steps share, so errno is cleared
 * before the first byte and read after the last. An empty result means there was no question and
 * the caller has an update to do.
 */
#include "questions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "link/discovery.h"
#include "version.h"

namespace fwu {

namespace {

// Written with fputs, so a percent sign needs no doubling and the last line brings its own line
// end. The figures are typed by hand: once a second, 1000 passes and 30 s repeat pass_pause,
// pass_limit and verify_limit of run/driver.h. Nothing ties them together, so a change there has
// to be made here too.
constexpr const char* usage =
    "Usage: firmware_updater [--usb-path PATH] [--record FILE] [--verify]\n"
    "       firmware_updater --all | --watch [--log-dir DIR] [--record FILE]\n"
    "                        [--http [ADDR:]PORT] [--no-verify] [--state FILE]\n"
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
    "run's message and its log file, \"not free yet\", \"already updated\" or\n"
    "\"busy\" (another run has the socket); a \"summary\" line at the end. A unit\n"
    "is known by its serial number: one the station has updated is not started\n"
    "again while it runs. A socket whose run has ended gets no new run while a\n"
    "device is on it; it is free again once it has been empty for 3 s.\n"
    "SIGINT/SIGTERM: no new runs, running ones finish; a second one ends them\n"
    "too.\n"
    "\n"
    "Options:\n"
    "  -p, --usb-path PATH  update only the device plugged in at USB path PATH\n"
    "                       (bus-port[.port]..., such as 1-1.2; see --list)\n"
    "  -r, --record FILE    append a line on this run to FILE when it ends (JSON:\n"
    "                       times, USB path, serial number, image, result)\n"
    "      --verify         an update counts once the unit is back: wait up to 30 s\n"
    "                       after it for the same unit to answer from its main\n"
    "                       application (from its updater, or not at all: failed);\n"
    "                       a station's runs have it unless --no-verify is given\n"
    "  -l, --list           list the attached devices, one a line: node, USB path,\n"
    "                       serial number and the pid of the run updating it\n"
    "                       (\"-\" for none), separated by tabs; opens no port\n"
    "  -a, --all            update every device attached now, one run per USB\n"
    "                       socket side by side; exits when all have ended\n"
    "  -w, --watch          a station: update the devices attached now and each one\n"
    "                       plugged in later, until SIGINT or SIGTERM\n"
    "      --log-dir DIR    with --all or --watch: each run's output, as a run by\n"
    "                       hand prints it, to DIR/<usb path>-<local time>.log\n"
    "      --state FILE     with --all or --watch: keep what the station knows of\n"
    "                       its units in FILE across its restarts\n"
    "      --http [ADDR:]PORT\n"
    "                       with --all or --watch: serve the board, read-only: /\n"
    "                       (every socket live in a browser), /api/sockets (JSON),\n"
    "                       /events, /metrics (Prometheus), /logs/<usb path> (a\n"
    "                       failed run's log); PORT alone listens on 127.0.0.1,\n"
    "                       another address (a.b.c.d:PORT, [v6]:PORT) only when\n"
    "                       named; at most 32 clients; its address goes to stderr\n"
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
    "  3  --all, --watch: the station itself cannot run (no port list, no udev\n"
    "     monitor, no signal descriptor, a failed poll, --http's address taken)\n"
    "  4  --all, --watch: every unit updated, but a record line was not written\n"
    "\n"
    "The device's udev rules are installed as\n"
    "/usr/lib/udev/rules.d/70-firmware-updater.rules (by hand: /etc/udev/rules.d).\n"
    "See firmware_updater(1).\n";

// Returns 1 for an image that check_firmware() rejects and 0 otherwise, so a script can test the
// carried image by the exit status alone. The verdict goes to stdout in both cases, as it is the
// answer and not a failure to answer.
int print_version() {
    const ByteView image = embedded_image();
    std::printf("firmware_updater %s\n", FWU_VERSION);
    // Length and MD5 come before the check, so that a rejected image can still be identified. The
    // string from to_hex() is a temporary that lives until the printf call has ended.
    std::printf("image: %zu bytes, MD5 %s\n", image.size(), to_hex(md5(image)).c_str());
    const ImageCheck check = check_firmware(image);
    if (!check.firmware) {
        // Without a loaded image there are no sizes to show; "unknown" keeps the line in place, so
        // both outcomes print image, sections and loader in the same order.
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
    // Without a list the reason goes to stderr, stdout gets nothing, and the 1 is the answer's
    // status. A list with no matching port is no error: it prints no line and returns 0.
    if (list.error) {
        std::fprintf(stderr, "firmware_updater: %s\n", list.error.text().c_str());
        return 1;
    }
    for (const PortInfo& port : list.ports) {
        if (!is_device_port(port)) {
            continue;
        }
        // Keeps each row at four columns: an empty field would leave two tabs side by side, which
        // tools that split on runs of whitespace take for one separator. A missing serial number
        // and an empty one both show as "-".
        const auto field = [](const std::string& text) {
            return text.empty() ? std::string("-") : printable(text);
        };
        // Locks are looked up by USB path, so a port without one is not asked about and shows no
        // holder.
        const std::optional<int> holder =
            port.usb_path.empty() ? std::nullopt : locks.holder(port.usb_path);
        // The c_str() pointers belong to temporaries, the one inside the conditional included, and
        // are valid only until this call ends; kept in const char* variables beforehand they would
        // dangle. A device on 1-1.2 with serial number AB12 that no run holds ends its row with
        // 1-1.2, AB12 and "-".
        std::printf("%s\t%s\t%s\t%s\n", field(port.path).c_str(), field(port.usb_path).c_str(),
                    field(port.serial.value_or("")).c_str(),
                    holder ? std::to_string(*holder).c_str() : "-");
    }
    return 0;
}

// A program that answers a question must say when the answer was lost (a
// full disk, a closed pipe): the caller would otherwise take a truncated
// answer for the whole one. stdout is unbuffered, so the failed write has
// already set the stream's error flag and errno.
int answered(int status) {
    // The error flag stays set once a write has failed, so one look at the end also catches a line
    // lost in the middle of a listing.
    if (std::ferror(stdout) == 0) {
        return status;
    }
    // Copied before fprintf, which may change errno itself. EIO stands in when the flag is set but
    // errno is 0, for which strerror() would describe no error.
    const int code = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "firmware_updater: write error: %s\n", std::strerror(code));
    return 1;
}

}  // namespace

std::optional<int> answer_question(const CommandLine& line, const PortEnumerator& enumerator,
                                   const SocketLocks& locks) {
    errno = 0;  // what answered() reports is then this answer's
    switch (line.question) {
        case Question::none:
            // Empty and not 0, because 0 is also the status of an answered --help and the caller
            // could not tell the two apart.
            return std::nullopt;
        case Question::help:
            std::fputs(usage, stdout);
            return answered(0);
        case Question::version:
            return answered(print_version());
        case Question::list:
            return answered(print_device_list(enumerator, locks));
    }
    // Reached only when `question` holds a value without a case above. As the switch has no
    // default, a compiler that warns about unhandled enumerators can point out a newly added
    // question.
    return std::nullopt;
}

}  // namespace fwu
