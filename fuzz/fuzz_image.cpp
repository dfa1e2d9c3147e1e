// fuzz_image: the image loader on arbitrary bytes.
//
// Every input must be either refused with the length line and exactly one
// verdict line, the verdict being the one an independent reading of the
// container gives, or accepted with a record whose six fields lie inside the
// input where the container puts them: MACs at 8, 28 and 48 (16, 16 and 4
// bytes), sections back to back from 52, their sizes adding up to L - 68.
//
// A custom mutator repairs the MD5 trailer (and now and then the magic and the
// section sizes) of most mutants, so that the checks behind the digest get
// fuzzed too and not only the digest itself.

#include <openssl/evp.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "image/container.h"
#include "image/firmware.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using namespace fwu::container;

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_image: %s\n--- loader output ---\n%s---\n", what, text.c_str());
    std::abort();
}

bool digest_matches(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size - digest_size, digest, &length, EVP_md5(), nullptr) != 1 ||
        length != digest_size) {
        std::abort();  // the oracle itself cannot work
    }
    return std::memcmp(digest, data + size - digest_size, digest_size) == 0;
}

void reseal(uint8_t* data, size_t size) {
    unsigned int length = 0;
    EVP_Digest(data, size - digest_size, data + size - digest_size, &length, EVP_md5(), nullptr);
}

void put_be32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// What the loader must say about `data`, read independently of it: the
// verdict line, or an empty string for an image it must accept.
std::string expected_verdict(const uint8_t* data, size_t size) {
    if (size < min_size) {
        return "data integrity error: wrong size\n";
    }
    if (std::memcmp(data, magic.data(), magic.size()) != 0) {
        return "data integrity error: wrong header\n";
    }
    if (!digest_matches(data, size)) {
        return "data integrity error: wrong MD5 sum\n";
    }
    const fwu::ByteView bytes(data, size);
    const uint64_t sections = uint64_t{read_be32(bytes, fwupdater_size_at)} +
                              read_be32(bytes, maincode_size_at) +
                              read_be32(bytes, fpgacore_size_at);
    if (sections != size - min_size) {
        return "data integrity error: wrong size\n";
    }
    return "";
}

void expect_field(const std::string& text, const char* name, fwu::ByteView field, const uint8_t* at,
                  size_t size) {
    if (field.data() != at || field.size() != size) {
        fail(name, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* buffer = nullptr;
    size_t buffer_size = 0;
    std::FILE* out = open_memstream(&buffer, &buffer_size);
    if (out == nullptr) {
        std::abort();
    }
    const std::optional<fwu::FirmWare> fw = fwu::parse_firmware(fwu::ByteView(data, size), out);
    std::fclose(out);
    const std::string text(buffer, buffer_size);
    std::free(buffer);

    const std::string length_line = "firmware leng: " + std::to_string(size) + "B\n";
    if (text.compare(0, length_line.size(), length_line) != 0) {
        fail("the length line is missing or wrong", text);
    }
    const std::string rest = text.substr(length_line.size());
    const std::string verdict = expected_verdict(data, size);
    if (rest != verdict) {
        fail(verdict.empty() ? "a valid image was refused" : "wrong verdict", text);
    }
    if (verdict.empty() != fw.has_value()) {
        fail("the record does not match the verdict", text);
    }
    if (!fw) {
        return 0;
    }

    const fwu::ByteView bytes(data, size);
    expect_field(text, "fwupdater MAC", fw->fwupdater_hmac, data + fwupdater_mac_at,
                 fwupdater_mac_size);
    expect_field(text, "main code MAC", fw->maincode_hmac, data + maincode_mac_at,
                 maincode_mac_size);
    expect_field(text, "fpga core MAC", fw->fpgacore_hmac, data + fpgacore_mac_at,
                 fpgacore_mac_size);
    const uint8_t* at = data + header_size;
    expect_field(text, "fwupdater section", fw->fwupdater_data, at,
                 read_be32(bytes, fwupdater_size_at));
    at += fw->fwupdater_data.size();
    expect_field(text, "main code section", fw->maincode_data, at,
                 read_be32(bytes, maincode_size_at));
    at += fw->maincode_data.size();
    expect_field(text, "fpga core section", fw->fpgacore_data, at,
                 read_be32(bytes, fpgacore_size_at));
    at += fw->fpgacore_data.size();
    if (at != data + size - digest_size) {
        fail("the sections do not end at the MD5 trailer", text);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    std::minstd_rand rng(seed);
    if (size < min_size || rng() % 4 == 0) {
        return size;  // a quarter of the mutants keep whatever trailer they have
    }
    if (rng() % 4 == 0) {
        std::memcpy(data, magic.data(), magic.size());
    }
    if (rng() % 2 == 0) {
        // Section sizes that add up, from the first two as they are.
        const fwu::ByteView bytes(data, size);
        const uint64_t room = size - min_size;
        const uint64_t a = read_be32(bytes, fwupdater_size_at) % (room + 1);
        const uint64_t b = read_be32(bytes, maincode_size_at) % (room - a + 1);
        put_be32(data + fwupdater_size_at, static_cast<uint32_t>(a));
        put_be32(data + maincode_size_at, static_cast<uint32_t>(b));
        put_be32(data + fpgacore_size_at, static_cast<uint32_t>(room - a - b));
    }
    reseal(data, size);
    return size;
}
