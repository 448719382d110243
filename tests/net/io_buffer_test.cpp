#include "net/io_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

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
        BufferPool pool;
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
        BufferPool pool;
        IoBuffer buffer;
        buffer.reserve(pool, c.wanted);
        EXPECT_TRUE(buffer.empty());
        EXPECT_GE(buffer.writable(), c.atLeast);
    }
}

} // namespace
} // namespace greeter::net
