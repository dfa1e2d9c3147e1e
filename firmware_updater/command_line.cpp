#include "command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "image/embedded.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "version.h"

namespace fwu {

namespace {

constexpr const char* usage =
    "Usage: firmware_updater [--help | --version]\n"
    "\n"
    "Writes the firmware image built into this program into the device attached\n"
    "over USB as a virtual serial port (USB ids 0483:5740): the firmware updater\n"
    "through the device's main application, then main code and FPGA core through\n"
    "its firmware updater, which is then sent back to the main application. The\n"
    "device restarts between these visits; the tool looks for it once a second,\n"
    "for at most 1000 passes.\n"
    "\n"
    "Run it without arguments to update the device. Attach one device at a time.\n"
    "\n"
    "Options (neither touches a port):\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version and the carried image: its length, MD5,\n"
    "                 section sizes and whether it is valid\n"
    "\n"
    "Exit status:\n"
    "  0  the update is complete; --help; --version with a valid image\n"
    "  1  an update step failed, the device was not found, the passes ran out\n"
    "     with a stage missing, or the carried image is not valid\n"
    "  2  an unknown argument\n"
    "\n"
    "The device's udev rules are installed as\n"
    "/usr/lib/udev/rules.d/70-firmware-updater.rules (by hand: /etc/udev/rules.d).\n"
    "See firmware_updater(1).\n";

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const Byte b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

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

// The argument as it can be shown on one line: bytes other than printable
// ASCII as \xNN.
std::string printable(std::string_view argument) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : argument) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += digits[b >> 4];
            text += digits[b & 15];
        }
    }
    return text;
}

int bad_argument(std::string_view argument) {
    std::fprintf(stderr,
                 "firmware_updater: unrecognised argument '%s' (it takes none for an update; "
                 "see firmware_updater --help)\n",
                 printable(argument).c_str());
    return 2;
}

}  // namespace

std::optional<int> answer_arguments(int argc, const char* const argv[]) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const std::string_view first = argv[1];
    const bool help = first == "--help" || first == "-h";
    const bool version = first == "--version" || first == "-V";
    if (!help && !version) {
        return bad_argument(first);
    }
    if (argc > 2) {
        return bad_argument(argv[2]);
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    return print_version();
}

}  // namespace fwu
