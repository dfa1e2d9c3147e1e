// make_seeds OUTDIR IMAGE: writes the seed inputs of the fuzz targets into
// OUTDIR/fuzz_image and OUTDIR/fuzz_device.
//
// fuzz_image: the carried image IMAGE, the smallest valid image (68 bytes),
// a small valid one, and one of each way to be refused: too short, wrong
// magic, wrong digest, sizes that do not add up (also such that add up only
// modulo 2^32).
// fuzz_device: each cycle answered well, and a few answered badly.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device_input.h"
#include "image/container.h"
#include "image/pack.h"

namespace {

using fwu::Byte;
using fwu::Bytes;
namespace fs = std::filesystem;

void write(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

Bytes fill(std::size_t size, Byte seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<Byte>(seed + i * 7);
    }
    return bytes;
}

Bytes packed(std::size_t a, std::size_t b, std::size_t c) {
    const Bytes s1 = fill(a, 1), s2 = fill(b, 2), s3 = fill(c, 3);
    const Bytes m1 = fill(16, 0x51), m2 = fill(16, 0x61), m3 = fill(4, 0x71);
    return *fwu::pack_image({s1, s2, s3, m1, m2, m3});
}

void put_be32(Bytes& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = static_cast<Byte>(value >> (24 - 8 * i));
    }
}

void image_seeds(const fs::path& dir, const char* carried) {
    using namespace fwu::container;
    std::ifstream in(carried, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        std::fprintf(stderr, "make_seeds: cannot read %s\n", carried);
        std::exit(1);
    }
    write(dir / "carried.bin", image);
    const Bytes smallest = packed(0, 0, 0);
    write(dir / "smallest.bin", smallest);
    const Bytes small = packed(3, 5, 7);
    write(dir / "small.bin", small);
    write(dir / "empty.bin", {});
    write(dir / "too_short.bin", Bytes(smallest.begin(), smallest.end() - 1));

    Bytes header = small;
    header[3] = '1';
    fwu::seal_image(header);
    write(dir / "wrong_header.bin", header);

    Bytes digest = small;
    digest.back() ^= 0x01;
    write(dir / "wrong_digest.bin", digest);

    Bytes sizes = small;
    put_be32(sizes, fpgacore_size_at, 8);
    fwu::seal_image(sizes);
    write(dir / "wrong_sizes.bin", sizes);

    // 0xffffffff + 16 + 0 = 15 = L - 68 in 32-bit arithmetic.
    Bytes wrapping = small;
    put_be32(wrapping, fwupdater_size_at, 0xffffffff);
    put_be32(wrapping, maincode_size_at, 16);
    put_be32(wrapping, fpgacore_size_at, 0);
    fwu::seal_image(wrapping);
    write(dir / "wrapping_sizes.bin", wrapping);
}

Bytes device_input(Byte cycle, std::size_t a, std::size_t b, std::size_t c, Bytes answers) {
    Bytes input{cycle};
    for (const std::size_t size : {a, b, c}) {
        input.push_back(static_cast<Byte>(size >> 8));
        input.push_back(static_cast<Byte>(size));
    }
    input.insert(input.end(), answers.begin(), answers.end());
    return input;
}

void device_seeds(const fs::path& dir) {
    using namespace fwu::fuzz;
    write(dir / "main_app.bin", device_input(0, 600, 0, 0, {}));
    write(dir / "updater.bin", device_input(1, 0, 513, 5, {}));
    write(dir / "switch.bin", device_input(2, 0, 0, 0, {}));
    write(dir / "empty_sections.bin", device_input(1, 0, 0, 0, {}));
    // Echo in three pieces with pauses, then junk after the start ack.
    write(dir / "main_app_pieces_junk.bin",
          device_input(0, 40, 0, 0, {answer(correct, 3, 2), answer(junk), 2, 0x1e, 0x00}));
    // A wrong packet ack in the second packet of main code.
    write(dir / "updater_wrong_ack.bin",
          device_input(1, 0, 1024, 4, {0, 0, 0, answer(wrong), 0x1f}));
    // The handshake reply cut short: the tool times out.
    write(dir / "updater_short_hello.bin", device_input(1, 8, 8, 8, {answer(short_reply), 3}));
    // No mac ack.
    write(dir / "main_app_silent_mac.bin", device_input(0, 4, 0, 0, {0, 0, 0, answer(silence)}));
    // The device goes away half way through the echo.
    write(dir / "main_app_vanish.bin", device_input(0, 4, 0, 0, {answer(vanish), 8}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make_seeds OUTDIR IMAGE\n", stderr);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out / "fuzz_image");
    fs::create_directories(out / "fuzz_device");
    image_seeds(out / "fuzz_image", argv[2]);
    device_seeds(out / "fuzz_device");
    return 0;
}
