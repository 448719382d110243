#include "net/io_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace greeter::net {
namespace {

constexpr std::size_t kBlock = BufferPool::kBlockSize;

// Bytes whose values follow their positions with a period of 251, which none of the offsets below
// is a multiple of: bytes taken from the wrong place do not pass for the right ones.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// What reserve did to the storage.
enum class Room {
    alreadyThere, // nothing moved
    compacted,    // the unread bytes moved to the start of the same storage
    grown,        // the unread bytes were copied into larger storage
};

// Room for n more bytes after the unread ones, which stay as they were wherever they sat: moved
// to the start of the storage when that makes room, or copied into larger storage when it does not.
TEST(IoBufferReserve, KeepsTheUnreadBytesWhileMakingRoom) {
    struct Case {
        const char *name;
        std::size_t filled;   // bytes written into a fresh buffer
        std::size_t consumed; // then consumed from its front
        std::size_t wanted;   // then reserved
        Room room;
    } cases[] = {
        {"room after the unread bytes already", 1000, 100, 8192, Room::alreadyThere},
        {"compaction: unread bytes at an offset move to the start", kBlock, 10000, 8192, Room::compacted},
        {"compaction that leaves exactly the room asked for", kBlock, 8192, 8192, Room::compacted},
        {"compaction of grown storage", 3 * kBlock, 40000, 20000, Room::compacted},
        {"growth: unread bytes at an offset", kBlock, 35, 8192, Room::grown},
        {"growth: one byte short of room for compaction", kBlock, 8191, 8192, Room::grown},
        {"growth: unread bytes at the start", kBlock, 0, 1, Room::grown},
        {"growth past twice the block", kBlock, 100, 3 * kBlock, Room::grown},
        {"growth of grown storage", 3 * kBlock, 5000, 4 * kBlock, Room::grown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUse use;
        BufferPool pool(use);
        IoBuffer buffer;
        const std::string bytes = pattern(c.filled);
        buffer.append(pool, bytes);
        const char *storageStart = buffer.data();
        const std::size_t storageBefore = buffer.size() + buffer.writable();
        buffer.consume(c.consumed);
        const char *unreadStart = buffer.data();
        const std::size_t writableBefore = buffer.writable();
        const std::string unread = bytes.substr(c.consumed);

        buffer.reserve(pool, c.wanted);
        EXPECT_EQ(buffer.size(), unread.size());
        EXPECT_TRUE(buffer.view() == unread) << "the unread bytes changed";
        EXPECT_GE(buffer.writable(), c.wanted);
        switch (c.room) {
        case Room::alreadyThere:
            EXPECT_EQ(buffer.data(), unreadStart);
            EXPECT_EQ(buffer.writable(), writableBefore);
            break;
        case Room::compacted:
            EXPECT_EQ(buffer.data(), storageStart);
            EXPECT_EQ(buffer.size() + buffer.writable(), storageBefore);
            break;
        case Room::grown:
            EXPECT_GT(buffer.size() + buffer.writable(), storageBefore);
            break;
        }

        // What is written next lands right after the unread bytes.
        const std::string more(c.wanted, '\xee');
        std::memcpy(buffer.writePointer(), more.data(), more.size());
        buffer.commit(more.size());
        EXPECT_TRUE(buffer.view() == unread + more) << "the written bytes are not after the unread ones";
    }
}

TEST(IoBufferReserve, EmptyBufferTakesABlockOrLargerStorage) {
    struct Case {
        std::size_t wanted;
        std::size_t atLeast; // writable bytes afterwards
    } cases[] = {{1, kBlock}, {kBlock, kBlock}, {kBlock + 1, kBlock + 1}, {5 * kBlock, 5 * kBlock}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        MemoryUse use;
        BufferPool pool(use);
        IoBuffer buffer;
        buffer.reserve(pool, c.wanted);
        EXPECT_TRUE(buffer.empty());
        EXPECT_GE(buffer.writable(), c.atLeast);
    }
}

// After a request, storage that grew beyond a block goes back: freed when nothing is left, or the
// unread bytes move into a block when they fit in half of one; otherwise it stays as it is.
TEST(IoBufferShrink, GivesBackGrownStorageAndKeepsTheUnreadBytes) {
    enum class After { freed, block, unchanged };
    struct Case {
        const char *name;
        std::size_t filled, consumed;
        After after;
    } cases[] = {
        {"a block stays", kBlock, kBlock - 10, After::unchanged},
        {"grown and empty: freed", 4 * kBlock, 4 * kBlock, After::freed},
        {"grown with a short rest at an offset: moved into a block", 4 * kBlock, 4 * kBlock - 300, After::block},
        {"grown with half a block left: moved into a block", 4 * kBlock, 4 * kBlock - kBlock / 2, After::block},
        {"grown with more than half a block left: kept", 4 * kBlock, 4 * kBlock - kBlock / 2 - 1, After::unchanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUse use;
        BufferPool pool(use);
        IoBuffer buffer;
        const std::string bytes = pattern(c.filled);
        buffer.append(pool, bytes);
        buffer.consume(c.consumed);
        const char *unreadStart = buffer.data();
        const std::size_t storage = buffer.size() + buffer.writable() + c.consumed;
        buffer.shrink(pool);
        EXPECT_TRUE(buffer.view() == bytes.substr(c.consumed)) << "the unread bytes changed";
        switch (c.after) {
        case After::freed:
            EXPECT_EQ(buffer.writable(), 0u);
            break;
        case After::block:
            EXPECT_EQ(buffer.size() + buffer.writable(), kBlock);
            break;
        case After::unchanged:
            EXPECT_EQ(buffer.data(), unreadStart);
            EXPECT_EQ(buffer.size() + buffer.writable() + c.consumed, storage);
            break;
        }
    }
}

// Consuming bytes leaves them where they are: a parsed request's views into its own bytes stay
// valid after the connection has consumed them, in large storage too.
TEST(IoBufferConsume, ConsumedBytesStayReadableUntilReleased) {
    MemoryUse use;
    BufferPool pool(use);
    IoBuffer buffer;
    const std::string bytes = pattern(1 << 20);
    buffer.append(pool, bytes);
    const char *consumedBytes = buffer.data();
    buffer.consume(600000);
    EXPECT_TRUE(std::string_view(consumedBytes, 600000) == std::string_view(bytes).substr(0, 600000));
    EXPECT_TRUE(buffer.view() == std::string_view(bytes).substr(600000));
}

// Whole pages of large storage that consumed bytes filled go back to the system on
// releaseConsumed (they are no longer resident), while the unread bytes stay intact; a
// compaction into those pages afterwards works as before.
TEST(IoBufferConsume, LargeStorageGivesBackConsumedPages) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kSize = 1 << 20;
    MemoryUse use;
    BufferPool pool(use);
    IoBuffer buffer;
    const std::string bytes = pattern(kSize);
    buffer.append(pool, bytes);
    char *storage = buffer.data();
    // The pages that [from, to) touches, and how many of them are resident.
    const auto pagesOf = [](const char *from, const char *to) {
        const auto first = reinterpret_cast<std::uintptr_t>(from) & ~(kPage - 1);
        const auto last = (reinterpret_cast<std::uintptr_t>(to) + kPage - 1) & ~(kPage - 1);
        return std::pair{first, (last - first) / kPage};
    };
    const auto residentPages = [&](const char *from, const char *to) {
        auto [first, count] = pagesOf(from, to);
        std::vector<unsigned char> pages(count);
        if (::mincore(reinterpret_cast<void *>(first), count * kPage, pages.data()) != 0)
            return std::size_t{0};
        return static_cast<std::size_t>(
            std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
    };
    ASSERT_EQ(residentPages(storage, storage + kSize), pagesOf(storage, storage + kSize).second)
        << "the filled pages are resident";

    std::size_t consumed = 0;
    for (std::size_t step : {70001u, 3u, 250000u, 99999u, 100000u}) {
        buffer.consume(step);
        buffer.releaseConsumed(pool);
        consumed += step;
        EXPECT_TRUE(buffer.view() == std::string_view(bytes).substr(consumed)) << "after " << consumed;
    }
    // All but the page that holds the first unread byte and the partial first page went back.
    EXPECT_LE(residentPages(storage, storage + consumed), 2u);
    EXPECT_EQ(residentPages(storage + consumed, storage + kSize), pagesOf(storage + consumed, storage + kSize).second)
        << "the pages of unread bytes stay";

    // Room for more than is left after the unread bytes: they move to the start, over the pages
    // that went back.
    const std::size_t unread = buffer.size();
    buffer.reserve(pool, kSize - unread);
    EXPECT_EQ(buffer.data(), storage);
    const std::string more = pattern(kSize - unread);
    std::memcpy(buffer.writePointer(), more.data(), more.size());
    buffer.commit(more.size());
    EXPECT_TRUE(buffer.view() == bytes.substr(consumed) + more);
}

// The pool counts what it has from the system: its blocks, lent or kept, and grown storage for as
// long as it is lent, less the pages that went back early; nothing once it is gone.
TEST(BufferPool, CountsWhatItHoldsFromTheSystem) {
    MemoryUse use;
    std::optional<BufferPool> pool;
    pool.emplace(use);
    IoBuffer small, large;
    small.append(*pool, "a request");
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(kBlock));
    large.append(*pool, pattern(1 << 20));
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(kBlock + large.storageBytes()));
    EXPECT_GE(large.storageBytes(), std::size_t{1} << 20);
    large.consume(600000);
    large.releaseConsumed(*pool);
    EXPECT_LT(large.storageBytes(), (std::size_t{1} << 20) - 500000) << "the consumed pages still count";
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(kBlock + large.storageBytes()));
    large.consume(large.size() - 100);
    large.shrink(*pool); // the rest moves into a new block
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(2 * kBlock));
    small.consume(small.size());
    small.releaseIfEmpty(*pool);
    large.release(*pool);
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(2 * kBlock)) << "the blocks kept for reuse";
    small.append(*pool, "the next request");
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(2 * kBlock)) << "a kept block lent again";
    small.release(*pool);
    pool.reset();
    EXPECT_EQ(use.held(), 0);
}

// Free blocks beyond the reserve that the load has not touched since the last trim go back at
// the next; blocks in use in between are kept for it.
TEST(BufferPool, TrimGivesBackTheBlocksTheLoadStoppedUsing) {
    MemoryUse use;
    BufferPool pool(use);
    constexpr std::size_t kLent = 100;
    std::vector<char *> blocks;
    for (std::size_t i = 0; i < kLent; ++i)
        blocks.push_back(pool.take());
    for (char *block : blocks)
        pool.give(block);
    blocks.clear();
    EXPECT_EQ(BufferPool::trim(&pool), 0u) << "the blocks were in use in this period";
    // A smaller load now: 30 blocks at most in use at once.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 30; ++i)
            blocks.push_back(pool.take());
        for (char *block : blocks)
            pool.give(block);
        blocks.clear();
    }
    EXPECT_EQ(BufferPool::trim(&pool), (kLent - 30 - BufferPool::kReservedBlocks) * kBlock)
        << "what the smaller load left idle goes, but the reserve";
    EXPECT_EQ(BufferPool::trim(&pool), 30 * kBlock) << "then the rest, once idle for a whole period";
    EXPECT_EQ(BufferPool::trim(&pool), 0u) << "the reserve stays";
    EXPECT_EQ(use.held(), static_cast<std::int64_t>(BufferPool::kReservedBlocks * kBlock));
}

} // namespace
} // namespace greeter::net
