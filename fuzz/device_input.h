#pragma once

// The layout of a fuzz_device input, shared by the target and the seed maker.
//
//   byte 0        the cycle: % 3 -> 0 through the main application,
//                 1 through the updater, 2 only the switch back
//   bytes 1..6    the three section sizes (fwupdater, main code, fpga core),
//                 16-bit big-endian, each % (max_section + 1)
//   then, for each reply the tool waits for, one answer byte:
//     bits 0-3    the kind: 0-8 correct, 9-10 junk, 11-12 wrong,
//                 13 short_reply, 14 silence, 15 vanish (Kind below)
//     bits 4-5    pieces - 1: the reply goes out in 1 to 4 pieces
//     bits 6-7    a pause of 10 ms times this before each piece
//   followed by what the kind takes from the input:
//     junk        a count byte (1 + n % 16), then that many junk bytes
//     wrong       as many bytes as the reply, sent in its place
//     short_reply a byte: the reply is cut to n % its length bytes
//     vanish      a byte: n % (length + 1) bytes of the reply go out first
//
// The kinds that make the tool wait for its time-out (short_reply, silence)
// are rare on purpose, each costing up to a second, and act only where the
// tool waits at most 1 s; at the 5 s waits they answer correctly.
//
// An input that runs out reads as zeros: correct answers, at once, whole.

#include <cstddef>
#include <cstdint>

namespace fwu::fuzz {

enum Kind : std::uint8_t {
    correct = 0,       // up to 8
    junk = 9,          // and 10: the reply, then junk straight after it
    wrong = 11,        // and 12: other bytes of the same length
    short_reply = 13,  // a cut reply: the tool times out
    silence = 14,      // nothing: the tool times out
    vanish = 15,       // the start of the reply, then the device is gone
};

constexpr Kind kind_of(std::uint8_t answer) {
    const int k = answer & 15;
    return k <= 8 ? correct : k <= 10 ? junk : k <= 12 ? wrong : static_cast<Kind>(k);
}

inline constexpr std::size_t max_section = 1100;

constexpr std::uint8_t answer(Kind kind, int pieces = 1, int pause_steps = 0) {
    return static_cast<std::uint8_t>(kind | (pieces - 1) << 4 | pause_steps << 6);
}

}  // namespace fwu::fuzz
