#include "text/byte_buffer.h"

#include <gtest/gtest.h>
#include <string>

namespace greeter::text {
namespace {

// Pieces of every length up to past several growths: what the buffer holds is what a string
// built from the same pieces holds.
TEST(ByteBuffer, KeepsEveryByteAcrossGrowth) {
    ByteBuffer buffer;
    std::string expected;
    for (std::size_t length = 0; length < 600; length += 7) {
        const std::string piece(length, static_cast<char>('a' + length % 26));
        buffer.append(piece);
        buffer.push_back('|');
        expected += piece;
        expected += '|';
    }
    EXPECT_EQ(buffer.view(), expected);
    EXPECT_GE(buffer.capacity(), buffer.size());
}

// A head written into room made for its bound keeps only the bytes committed; what follows is
// appended right after them.
TEST(ByteBuffer, CommitsOnlyWhatWasWrittenIntoTheRoom) {
    ByteBuffer buffer;
    buffer.append("kept:");
    char *room = buffer.room(100);
    room[0] = 'x';
    room[1] = 'y';
    buffer.commit(2);
    buffer.append("z");
    EXPECT_EQ(buffer.view(), "kept:xyz");
}

TEST(ByteBuffer, ReservedRoomTakesAppendsWithoutMoving) {
    ByteBuffer buffer;
    buffer.append("ab");
    buffer.reserveMore(1000);
    const char *storage = buffer.data();
    for (int i = 0; i < 100; ++i)
        buffer.append("0123456789");
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.size(), 1002u);
}

// clear keeps the storage for the next use; release gives it back.
TEST(ByteBuffer, ClearKeepsTheStorageAndReleaseGivesItBack) {
    ByteBuffer buffer;
    buffer.append(std::string(5000, 'q'));
    const std::size_t capacity = buffer.capacity();
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), capacity);
    buffer.append("again");
    EXPECT_EQ(buffer.view(), "again");

    buffer.release();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_TRUE(buffer.view().empty());
    buffer.append("after");
    EXPECT_EQ(buffer.view(), "after");
}

TEST(ByteBuffer, SwapTradesContentAndStorage) {
    ByteBuffer a, b;
    a.append("first");
    b.append(std::string(3000, 'b'));
    const char *bStorage = b.data();
    a.swap(b);
    EXPECT_EQ(a.data(), bStorage);
    EXPECT_EQ(a.view(), std::string(3000, 'b'));
    EXPECT_EQ(b.view(), "first");
}

} // namespace
} // namespace greeter::text
