// The walk that measures an LZ4 block against the library that unpacks it:
// any length the walk vouches for must be the one the library unpacks to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "disk/bindings/liblz4.h"
#include "disk/formats/lz4/lz4_block_length.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    disk::LoadLZ4();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes choose the room, the rest is the block.
    if (size < 2) return 0;
    const std::size_t capacity = 12 + (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8);
    const std::span<const std::byte> packed(reinterpret_cast<const std::byte*>(data + 2), size - 2);
    const std::int64_t length = disk::Lz4BlockLength(packed, capacity);
    if (length < 0) return 0;
    static std::vector<char> out(12 + 65536);
    const int unpacked = disk::Lz4DecompressSafe(reinterpret_cast<const char*>(packed.data()), out.data(),
                                                 static_cast<int>(packed.size()), static_cast<int>(capacity));
    if (unpacked != length) std::abort();
    return 0;
}
