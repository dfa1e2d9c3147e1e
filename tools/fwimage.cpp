// fwimage: makes and inspects firmware image containers.
//
//   fwimage pack OUT FWUPDATER MAINCODE FPGACORE FWUPDATER_MAC MAINCODE_MAC FPGACORE_MAC
//       Packs three section files and their MACs (hex: 16, 16 and 4 bytes)
//       into a container with its MD5 trailer.
//   fwimage inspect FILE
//       Prints the loader's verdict on FILE, through the loader's own code,
//       and for a valid image its section sizes and MACs.
//   fwimage fill SEED SIZE OUT
//       Writes SIZE deterministic pseudo-random bytes, for stand-in sections.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "image/firmware.h"
#include "image/pack.h"

namespace {

using fwu::Byte;
using fwu::Bytes;

// Returns 2 so that callers can end with "return usage();". Failures in reading, parsing, packing
// or writing give 1 instead.
int usage() {
    std::fputs(
        "usage: fwimage pack OUT FWUPDATER MAINCODE FPGACORE FWUPDATER_MAC MAINCODE_MAC "
        "FPGACORE_MAC\n"
        "       fwimage inspect FILE\n"
        "       fwimage fill SEED SIZE OUT\n",
        stderr);
    return 2;
}

// Prints its own message on failure, so callers need only return. An empty file is a success and
// gives an empty Bytes, not nullopt.
std::optional<Bytes> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fwimage: cannot read %s\n", path);
        return std::nullopt;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "fwimage: cannot read %s\n", path);
        return std::nullopt;
    }
    return bytes;
}

bool write_file(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the test has to come after it. That one test also
    // covers a failed open or write, since the stream keeps its error state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "fwimage: cannot write %s\n", path);
        return false;
    }
    return true;
}

// Prints nothing on bad input, so the caller reports it. Any even length passes, including zero;
// the MAC sizes are not checked here.
std::optional<Bytes> parse_hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // For "a5", hi is 10 and lo is 5, so 10 << 4 | 5 gives 165.
        bytes.push_back(static_cast<Byte>(hi << 4 | lo));
    }
    return bytes;
}

std::string to_hex(fwu::ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (Byte b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Accepts plain decimal digits only: a sign, a space or a "0x" prefix gives nullopt, as does empty
// text.
std::optional<std::uint64_t> parse_number(const char* text) {
    std::uint64_t value = 0;
    if (*text == '\0') {
        return std::nullopt;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        // The limit is tested before multiplying, so value * 10 + 9 can't wrap. It ignores which
        // digit follows, so the largest number accepted is 18446744073709551609, slightly below
        // UINT64_MAX.
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return value;
}

// Expects seven arguments: args[0] is the output, args[1] to args[3] the sections, args[4] to
// args[6] their MACs in the same order. The output is opened only once packing has succeeded, so
// bad input leaves an existing file untouched.
int pack(char** args) {
    Bytes sections[3];
    Bytes macs[3];
    for (int i = 0; i < 3; ++i) {
        auto data = read_file(args[1 + i]);
        auto mac = parse_hex(args[4 + i]);
        if (!data) {
            return 1;
        }
        if (!mac) {
            std::fprintf(stderr, "fwimage: not a hex MAC: %s\n", args[4 + i]);
            return 1;
        }
        sections[i] = std::move(*data);
        macs[i] = std::move(*mac);
    }
    const fwu::ImageParts parts{sections[0], sections[1], sections[2], macs[0], macs[1], macs[2]};
    std::string why;
    const auto image = fwu::pack_image(parts, &why);
    if (!image) {
        std::fprintf(stderr, "fwimage: %s\n", why.c_str());
        return 1;
    }
    return write_file(args[0], *image) ? 0 : 1;
}

int inspect(const char* path) {
    const auto image = read_file(path);
    if (!image) {
        return 1;
    }
    // The parser gets stdout for its report, so a rejected image needs only the exit status here.
    const auto fw = fwu::parse_firmware(*image, stdout);
    if (!fw) {
        return 1;
    }
    std::printf("fwupdater: %zu bytes, hmac %s\n", fw->fwupdater_data.size(),
                to_hex(fw->fwupdater_hmac).c_str());
    std::printf("main code: %zu bytes, hmac %s\n", fw->maincode_data.size(),
                to_hex(fw->maincode_hmac).c_str());
    std::printf("fpga core: %zu bytes, hmac %s\n", fw->fpgacore_data.size(),
                to_hex(fw->fpgacore_hmac).c_str());
    std::puts("verdict: valid");
    return 0;
}

int fill(const char* seed_text, const char* size_text, const char* path) {
    const auto seed = parse_number(seed_text);
    const auto size = parse_number(size_text);
    // Bounds the size before reserve, because the whole output is built in memory. Exactly
    // 4294967296 bytes is still allowed.
    if (!seed || !size || *size > (std::uint64_t{1} << 32)) {
        return usage();
    }
    // splitmix64: small, fixed, and the same on every machine.
    std::uint64_t state = *seed;
    Bytes bytes;
    bytes.reserve(*size);
    while (bytes.size() < *size) {
        // Only this addition changes state; the mixing below works on the copy z. Unsigned
        // arithmetic wraps, which the generator relies on.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        z ^= z >> 31;
        // Shifting takes the low byte first whatever the machine's byte order. A size of 10 uses 8
        // bytes of the first value and 2 of the second, so a shorter output is a prefix of a
        // longer one with the same seed.
        for (int i = 0; i < 8 && bytes.size() < *size; ++i) {
            bytes.push_back(static_cast<Byte>(z >> (8 * i)));
        }
    }
    return write_file(path, bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    // Nine counts the program name, the command and pack's seven operands. This check is what
    // makes the unchecked indexing in pack valid.
    if (command == "pack" && argc == 9) {
        return pack(argv + 2);
    }
    if (command == "inspect" && argc == 3) {
        return inspect(argv[2]);
    }
    if (command == "fill" && argc == 5) {
        return fill(argv[2], argv[3], argv[4]);
    }
    return usage();
}
