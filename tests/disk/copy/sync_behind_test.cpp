// The sync behind a sink's writing: the write-back is started every 8 MiB
// on the writing thread, however the writes are cut, and a sink that gives
// no way to start it is only flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk/copy/copy_endpoints.h"

namespace {

constexpr std::int64_t kMiB = 1 << 20;

TEST(SyncBehind, StartsTheWriteBackOnTheWritingThreadEvery8MiB) {
    struct Case {
        std::int64_t piece;
        int pieces;
        int starts;
    };
    for (const Case& c : {Case{kMiB / 2, 512, 32}, Case{3 * kMiB, 10, 3}, Case{8 * kMiB - 1, 2, 1},
                          Case{kMiB, 7, 0}, Case{20 * kMiB, 1, 1}}) {
        const std::thread::id writer = std::this_thread::get_id();
        std::atomic<int> flushes{0};
        int starts = 0;
        bool elsewhere = false;
        disk::SyncBehind behind([&] { ++flushes; }, [&] {
            ++starts;
            elsewhere |= std::this_thread::get_id() != writer;
        });
        for (int i = 0; i < c.pieces; ++i) behind.wrote(c.piece);
        behind.stop();
        EXPECT_EQ(starts, c.starts) << c.piece << " x " << c.pieces;
        EXPECT_FALSE(elsewhere);
        EXPECT_LE(flushes.load(), 2);
    }
}

TEST(SyncBehind, WithoutAWayToStartTheWriteBackOnlyFlushes) {
    std::atomic<int> flushes{0};
    disk::SyncBehind behind([&] { ++flushes; });
    behind.wrote(64 * kMiB);
    behind.stop();
    EXPECT_EQ(flushes.load(), 0);
}

}  // namespace
