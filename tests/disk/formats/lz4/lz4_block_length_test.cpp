// The measure of a block walks its sequences instead of unpacking it: for
// what a packer makes it must give the unpacked length, and whatever it
// vouches for, the library must unpack to exactly that length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disk/bindings/liblz4.h"
#include "disk/formats/lz4/lz4_block_length.h"
#include "support/lz4_image.h"
#include "support/test_support.h"

namespace {

using namespace disk;

std::span<const std::byte> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string Pack(const std::string& data) {
    std::string packed(static_cast<std::size_t>(Lz4CompressBound(static_cast<int>(data.size()))), '\0');
    const int size = Lz4CompressDefault(data.data(), packed.data(), static_cast<int>(data.size()),
                                        static_cast<int>(packed.size()));
    EXPECT_GT(size, 0);
    packed.resize(static_cast<std::size_t>(std::max(size, 0)));
    return packed;
}

// What the library makes of the block: its length, or -1.
std::int64_t Unpacked(const std::string& packed, std::size_t capacity) {
    std::vector<char> out(capacity);
    const int n = Lz4DecompressSafe(packed.data(), out.data(), static_cast<int>(packed.size()), static_cast<int>(capacity));
    return n < 0 ? -1 : n;
}

std::string Text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    const char* words[] = {"disk ", "volume ", "sector ", "image ", "the ", "of ", "\n", "0x1F ", "backup "};
    std::string text;
    while (text.size() < size) text += words[random() % 9];
    text.resize(size);
    return text;
}

std::string Noise(std::size_t size, unsigned seed) { return test_support::RandomBytes(size, seed); }

class Lz4BlockLengthTest : public ::testing::Test {
protected:
    void SetUp() override { LoadLZ4(); }
};

TEST_F(Lz4BlockLengthTest, APackersBlockMeasuresToItsLength) {
    struct Case {
        const char* what;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"one byte", "x"},
        {"twelve bytes", "abcdefghijkl"},
        {"thirteen bytes of one kind", std::string(13, 'a')},
        {"short text", Text(100, 1)},
        {"zeros", std::string(512 << 10, '\0')},
        {"text", Text(512 << 10, 2)},
        {"noise", Noise(512 << 10, 3)},
        {"text then noise then zeros", Text(3 << 20, 4) + Noise(1 << 20, 5) + std::string(4 << 20, '\0')},
        {"a long run after noise", Noise(70000, 6) + std::string(300000, 'z') + "end"},
    };
    for (const auto& c : cases) {
        const std::string packed = Pack(c.data);
        EXPECT_EQ(Lz4BlockLength(Bytes(packed), kLz4MaxBlockOutput), static_cast<std::int64_t>(c.data.size())) << c.what;
        // Room of exactly the block's length is enough for the walk, as for the library.
        EXPECT_EQ(Lz4BlockLength(Bytes(packed), std::max<std::size_t>(c.data.size(), 12)),
                  Unpacked(packed, std::max<std::size_t>(c.data.size(), 12)))
            << c.what;
    }
}

TEST_F(Lz4BlockLengthTest, ABlockThatBreaksARuleIsNotVouchedFor) {
    const std::string good = Pack(Text(4096, 7));
    // A literal of "ab", then a match of offset 0, 5 or 3 (offset 3 reaches
    // before the start), then the last literals.
    auto with_offset = [](int offset) {
        std::string block = std::string("\x20") + "ab" + std::string(1, static_cast<char>(offset)) + std::string(1, '\0');
        return block + "\x50" + "12345";
    };
    struct Case {
        const char* what;
        std::string packed;
        std::size_t capacity;
        bool library_refuses;
    };
    const std::vector<Case> cases = {
        {"nothing", "", 1024, true},
        {"cut short", good.substr(0, good.size() / 2), 8192, true},
        // The library takes an offset of 0; the walk leaves it to the library.
        {"an offset of 0", with_offset(0), 1024, false},
        {"an offset before the start", with_offset(3), 1024, true},
        {"too little room", good, 4000, true},
        {"literals running past the end", std::string("\xF0\xFF\x10") + "abc", 1024, true},
        {"a length that never ends", std::string("\xF0") + std::string(40, '\xFF'), 1 << 20, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Lz4BlockLength(Bytes(c.packed), c.capacity), -1) << c.what;
        EXPECT_EQ(Unpacked(c.packed, c.capacity) == -1, c.library_refuses) << c.what;
    }
}

// Damage of every kind at every place: whatever the walk gives a length
// for, the library unpacks to that length.
TEST_F(Lz4BlockLengthTest, WhatTheWalkVouchesForTheLibraryUnpacksAlike) {
    const std::vector<std::string> blocks = {Pack(Text(20000, 8)), Pack(Noise(3000, 9) + Text(3000, 10)),
                                             Pack(std::string(5000, 'q') + "tail of the block")};
    std::mt19937 random(11);
    int vouched = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string packed = blocks[static_cast<std::size_t>(round) % blocks.size()];
        switch (round % 4) {
        case 0: packed[random() % packed.size()] = static_cast<char>(random()); break;
        case 1: packed.resize(random() % packed.size()); break;
        case 2: packed.insert(random() % packed.size(), 1, static_cast<char>(random())); break;
        default: packed[random() % packed.size()] ^= static_cast<char>(1 << (random() % 8)); break;
        }
        const std::size_t capacity = 12 + random() % 30000;
        const std::int64_t length = Lz4BlockLength(Bytes(packed), capacity);
        if (length < 0) continue;
        ++vouched;
        ASSERT_EQ(length, Unpacked(packed, capacity)) << "round " << round;
    }
    EXPECT_GT(vouched, 0);  // the damage left some blocks whole enough to measure
}

// What the lz4 tool writes (8 MiB blocks, its own packer) measures right too.
TEST_F(Lz4BlockLengthTest, TheLz4ToolsBlocksMeasureToTheirLength) {
    test_support::TempDir dir;
    const std::string data = Text(9 << 20, 12) + Noise(1 << 20, 13);
    const std::string plain = dir.file("plain"), packed_path = dir.file("plain.lz4");
    test_support::WriteWholeFile(plain, data);
    const auto packed_by_tool = test_support::Run("lz4 -1 -l -q -f " + test_support::Quote(plain) + " " +
                                                  test_support::Quote(packed_path));
    ASSERT_EQ(packed_by_tool.exit_code, 0) << packed_by_tool.output;
    const std::string image = test_support::ReadWholeFile(packed_path);
    std::size_t at = 4, total = 0;
    int blocks = 0;
    while (at + 4 <= image.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, image.data() + at, 4);
        const std::string block = image.substr(at + 4, size);
        const std::int64_t length = Lz4BlockLength(Bytes(block), kLz4MaxBlockOutput);
        EXPECT_EQ(length, Unpacked(block, kLz4MaxBlockOutput)) << "block " << blocks;
        EXPECT_GT(length, 0) << "block " << blocks;
        total += static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
        at += 4 + size;
        ++blocks;
    }
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(total, data.size());
}

}  // namespace
