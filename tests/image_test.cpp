/*
 * Builds small firmware images in memory, damages some of them in chosen ways, and checks what the
 * parser returns and what it prints. An image goes from the pattern generator through the packer,
 * may then be patched and resealed with a fresh digest, and ends in the parser, whose output is
 * captured for exact comparison. Whether a patched image is resealed decides which check it
 * reaches, since a stale digest is reported before section sizes that don't add up. Separate tests
 * cover the MD5 routine, the image built into the program and the packer's refusals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "image/container.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "image/pack.h"

namespace fwu {
namespace {

// The step of 7 wraps modulo 256 and, being odd, repeats no value within 256 bytes, so a field
// read from a shifted offset shows up as different content. For example, filled(16, 0xA0) runs A0,
// A7, AE and so on, and ends in 09 after wrapping.
Bytes filled(std::size_t size, Byte first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<Byte>(first + i * 7);
    }
    return bytes;
}

// The packer takes MACs of 16, 16 and 4 bytes in this order; the third is the short one.
const Bytes mac_a = filled(16, 0xA0), mac_b = filled(16, 0xB0), mac_c = filled(4, 0xC0);

// The result is dereferenced unchecked, which holds because the three MACs have the widths the
// packer accepts. Sections start with bytes 1, 2 and 3, so they can be told apart.
Bytes image_with(std::size_t a, std::size_t b, std::size_t c) {
    const Bytes s1 = filled(a, 1), s2 = filled(b, 2), s3 = filled(c, 3);
    return *pack_image({s1, s2, s3, mac_a, mac_b, mac_c});
}

// Writes the most significant byte first: 0x20 becomes 00 00 00 20. The digest is left as it was,
// so call seal_image afterwards if the image has to get past the MD5 check.
void put_be32(Bytes& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = static_cast<Byte>(value >> (24 - 8 * i));
    }
}

// Runs the parser with its console output captured.
struct Parsed {
    // Its fields point into the image that was parsed, so that image must outlive any use of their
    // contents.
    std::optional<FirmWare> fw;
    std::string out;
};

Parsed parse(ByteView image) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    Parsed parsed{parse_firmware(image, out), {}};
    // Closing flushes the stream and brings text and size up to date, so it has to come before
    // they are read. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    parsed.out.assign(text, size);
    std::free(text);
    return parsed;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, RfcTestSuite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [message, expected] : suite) {
        const std::string text(message);
        const Md5Digest digest = md5(Bytes(text.begin(), text.end()));
        std::string hex;
        for (const Byte b : digest) {
            // Two hex digits and the terminating zero.
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        EXPECT_EQ(hex, expected) << "MD5 (\"" << message << "\")";
    }
}

struct RejectCase {
    const char* name;
    // Called inside the test body, so a case's image is built only when that case runs.
    std::function<Bytes()> make;
    const char* message;
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of a dump
// of its bytes.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class Rejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, PrintsLengthAndOneMessageAndNoRecord) {
    const Bytes image = GetParam().make();
    const Parsed parsed = parse(image);
    EXPECT_FALSE(parsed.fw);
    // Comparing the whole output proves that the length is printed even for a rejected image and
    // that checking stops at the first error.
    EXPECT_EQ(parsed.out, "firmware leng: " + std::to_string(image.size()) +
                              "B\ndata integrity error: " + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Loader, Rejected,
    ::testing::Values(RejectCase{"Empty", [] { return Bytes{}; }, "wrong size"},
                      RejectCase{"SixtySevenBytes",
                                 [] {
                                     Bytes image = image_with(0, 0, 0);
                                     // One byte below the 68-byte minimum. The digest is cut short
                                     // too, but the length is judged first.
                                     image.pop_back();
                                     return image;
                                 },
                                 "wrong size"},
                      RejectCase{"WrongMagicAndDigest",
                                 [] {
                                     Bytes image = image_with(8, 8, 8);
                                     image[0] = 'X';  // the digest no longer matches either
                                     return image;
                                 },
                                 "wrong header"},
                      RejectCase{"WrongDigestAndSizes",
                                 [] {
                                     Bytes image = image_with(8, 8, 8);
                                     // Claims 9 bytes where 8 were packed, and isn't resealed:
                                     // both digest and sizes are wrong, and the digest is the one
                                     // reported.
                                     put_be32(image, container::maincode_size_at, 9);
                                     return image;
                                 },
                                 "wrong MD5 sum"},
                      RejectCase{"SizesPastTwoToThe32",
                                 [] {
                                     Bytes image = image_with(8, 8, 8);
                                     // The three sizes add up to 0xFFFFFFF0 + 0x20 + 8 =
                                     // 0x100000018. Cut to 32 bits that is 0x18 = 24, exactly the
                                     // 8 + 8 + 8 bytes present, so a sum kept in 32 bits would
                                     // accept this image.
                                     put_be32(image, container::fwupdater_size_at, 0xFFFFFFF0);
                                     put_be32(image, container::maincode_size_at, 0x20);
                                     seal_image(image);
                                     return image;
                                 },
                                 "wrong size"},
                      RejectCase{"SizesOneShort",
                                 [] {
                                     Bytes image = image_with(8, 8, 8);
                                     // The sizes claim 23 of the 24 section bytes. Nothing would
                                     // be read out of bounds, yet the total must match exactly,
                                     // not merely fit.
                                     put_be32(image, container::fpgacore_size_at, 7);
                                     seal_image(image);
                                     return image;
                                 },
                                 "wrong size"},
                      RejectCase{"SizesPointPastTheEnd",
                                 [] {
                                     Bytes image = image_with(8, 8, 8);
                                     put_be32(image, container::fwupdater_size_at, 1000);
                                     seal_image(image);
                                     return image;
                                 },
                                 "wrong size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loader, AnyChangedByteOutsideTheMagicFailsTheDigest) {
    const Bytes good = image_with(5, 6, 7);
    // Starts after the magic because a change there is reported as a wrong header instead. The
    // range takes in the size fields and the stored digest itself.
    for (std::size_t at = container::magic.size(); at < good.size(); ++at) {
        Bytes image = good;
        image[at] ^= 0x01;
        const Parsed parsed = parse(image);
        ASSERT_FALSE(parsed.fw) << "byte " << at;
        ASSERT_NE(parsed.out.find("data integrity error: wrong MD5 sum\n"), std::string::npos)
            << "byte " << at;
    }
}

TEST(Loader, SmallestImageHasEmptySectionsAndItsMacs) {
    const Bytes image = image_with(0, 0, 0);
    // 52 bytes of header and MACs plus the 16-byte digest at the end.
    ASSERT_EQ(image.size(), 68u);
    const Parsed parsed = parse(image);
    ASSERT_TRUE(parsed.fw);
    EXPECT_EQ(parsed.out, "firmware leng: 68B\n");
    EXPECT_TRUE(parsed.fw->fwupdater_data.empty());
    EXPECT_TRUE(parsed.fw->maincode_data.empty());
    EXPECT_TRUE(parsed.fw->fpgacore_data.empty());
    EXPECT_EQ(Bytes(parsed.fw->fwupdater_hmac.begin(), parsed.fw->fwupdater_hmac.end()), mac_a);
    EXPECT_EQ(Bytes(parsed.fw->maincode_hmac.begin(), parsed.fw->maincode_hmac.end()), mac_b);
    EXPECT_EQ(Bytes(parsed.fw->fpgacore_hmac.begin(), parsed.fw->fpgacore_hmac.end()), mac_c);
}

TEST(Loader, FieldsReferIntoTheImageAtTheirOffsets) {
    // Three different lengths, so that sections swapped or measured by the wrong size field land
    // on other offsets.
    const Bytes image = image_with(3, 5, 9);
    const Parsed parsed = parse(image);
    ASSERT_TRUE(parsed.fw);
    const FirmWare& fw = *parsed.fw;
    auto offset = [&](ByteView field) { return field.data() - image.data(); };
    EXPECT_EQ(offset(fw.fwupdater_hmac), 8);
    EXPECT_EQ(offset(fw.maincode_hmac), 28);
    EXPECT_EQ(offset(fw.fpgacore_hmac), 48);
    EXPECT_EQ(fw.fpgacore_hmac.size(), 4u);
    // Sections follow one another without padding: 52 + 3 = 55, 55 + 5 = 60, and 60 + 9 = 69,
    // where the digest of this 85-byte image begins.
    EXPECT_EQ(offset(fw.fwupdater_data), 52);
    EXPECT_EQ(offset(fw.maincode_data), 55);
    EXPECT_EQ(offset(fw.fpgacore_data), 60);
    EXPECT_EQ(offset(fw.fpgacore_data) + 9, static_cast<long>(image.size() - 16));
    EXPECT_EQ(fw.maincode_data[0], filled(5, 2)[0]);
}

TEST(Loader, CarriedImageLoads) {
    const Parsed parsed = parse(embedded_image());
    ASSERT_TRUE(parsed.fw);
    // The three section sizes below total 211172; the fixed 68 bytes make up the rest.
    EXPECT_EQ(parsed.out, "firmware leng: 211240B\n");
    EXPECT_EQ(parsed.fw->fwupdater_data.size(), 19472u);
    EXPECT_EQ(parsed.fw->maincode_data.size(), 91672u);
    EXPECT_EQ(parsed.fw->fpgacore_data.size(), 100028u);
}

TEST(Pack, RefusesMacsOfTheWrongWidth) {
    const Bytes none;
    const Bytes short_mac(15);
    std::string why;
    EXPECT_FALSE(pack_image({none, none, none, short_mac, mac_b, mac_c}, &why));
    EXPECT_FALSE(why.empty());
    // Here the third MAC is too long, 16 bytes instead of 4, and the refusal works without a place
    // for the reason.
    EXPECT_FALSE(pack_image({none, none, none, mac_a, mac_b, mac_a}));
}

}  // namespace
}  // namespace fwu
