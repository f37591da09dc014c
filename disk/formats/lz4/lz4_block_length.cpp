#include "disk/formats/lz4/lz4_block_length.h"

namespace disk {

namespace {

// The block format's margins: a match ends at least kLastLiterals bytes
// before the end of the room, and the literals of any sequence but the last
// leave room for the offset, a token and the last literals after them.
constexpr std::size_t kLastLiterals = 5;
constexpr std::size_t kMatchStartLimit = 12;
constexpr std::size_t kMinMatch = 4;

// Adds the bytes that extend a length of 15; false when they run up to
// `end` or the length outgrows `most`.
bool ExtendLength(const unsigned char*& at, const unsigned char* end, std::size_t most, std::size_t& length) {
    for (;;) {
        if (at >= end) return false;
        const unsigned extra = *at++;
        length += extra;
        if (length > most) return false;
        if (extra != 255) return true;
    }
}

}  // namespace

std::int64_t Lz4BlockLength(std::span<const std::byte> packed, std::size_t capacity) {
    if (packed.empty() || capacity < kMatchStartLimit) return -1;
    const auto* at = reinterpret_cast<const unsigned char*>(packed.data());
    const unsigned char* const end = at + packed.size();
    const std::size_t literals_limit = capacity - kMatchStartLimit;  // where any literals but the last end
    const std::size_t match_limit = capacity - kLastLiterals;        // where any match ends
    std::size_t out = 0;
    for (;;) {
        if (at >= end) return -1;
        const unsigned token = *at++;
        std::size_t literals = token >> 4;
        if (literals == 15 && !ExtendLength(at, end, capacity, literals)) return -1;
        const auto left = static_cast<std::size_t>(end - at);
        if (literals >= left) {
            // Only the last sequence's literals end the block, and they must fit.
            if (literals > left || literals > capacity - out) return -1;
            return static_cast<std::int64_t>(out + literals);
        }
        // Any other sequence keeps clear of both ends, and has a match.
        if (literals + 2 + 1 + kLastLiterals > left || out + literals > literals_limit) return -1;
        at += literals;
        out += literals;
        const std::size_t offset = at[0] | static_cast<std::size_t>(at[1]) << 8;
        at += 2;
        if (offset - 1 >= out) return -1;  // 0, or before the block's start
        std::size_t match = token & 15;
        if (match == 15 && !ExtendLength(at, end - kLastLiterals, capacity, match)) return -1;
        out += match + kMinMatch;
        if (out > match_limit) return -1;
    }
}

}  // namespace disk
