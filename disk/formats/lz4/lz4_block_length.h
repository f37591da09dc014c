// The length an LZ4 block unpacks to, found by walking its sequences
// without writing them out: a restore measures a whole image before it
// writes a byte, and this lets it do so without unpacking every block twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace disk {

// The number of bytes `packed`, one LZ4 block, unpacks to into a buffer of
// `capacity` bytes; -1 when the walk cannot vouch for the block. A length
// is given only for a block whose every sequence keeps well inside the
// rules (offsets within what came before, matches ending at least 5 bytes
// before the end of the room, nothing but literals at the end of the
// block), so that the library's own unpacking takes it and gives that
// length. For -1 the caller unpacks the block itself to learn what it is:
// a block that breaks a rule, or one that only comes close to the edges.
std::int64_t Lz4BlockLength(std::span<const std::byte> packed, std::size_t capacity);

}  // namespace disk
