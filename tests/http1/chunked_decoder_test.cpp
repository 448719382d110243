/*
 * Drives ChunkedDecoder with tables of complete, unfinished and malformed chunked bodies and
 * compares the bytes consumed, the data bytes counted and the final status. The same tables run
 * through decodeInPieces whole, byte by byte and, for short inputs, at every pair of cuts, because
 * the outcome must not depend on how the input is split. For malformed input the consumed count is
 * the offset of the refused byte, so each table also fixes where decoding stops. The last tests
 * call the decoder directly to check the data budget and the way a decision holds until reset.
 */
#include "http1/chunked_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace greeter::http1 {
namespace {

using namespace std::string_literals;

// The largest size_t can't be the length of a real input, so it can't clash with an offset written
// in a table.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// One body and the outcome it must have however it is cut. The data member counts chunk payload
// only, while consumed also counts size lines, line ends and trailers; "5\r\nhello\r\n0\r\n\r\n"
// has 5 data bytes and 15 consumed.
struct Case {
    std::string name;
    std::string input;
    std::size_t data;
    ChunkedStatus status;
    std::size_t consumed; // kWhole: all of the input
};

// Sums over all feed calls for one body, with the status of the latest call. The defaulted
// comparison covers all three members, so a test can check a whole outcome at once.
struct Totals {
    std::size_t consumed = 0;
    std::size_t data = 0;
    ChunkedStatus status = ChunkedStatus::needMore;
    bool operator==(const Totals &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an assertion fails, so it must stay in
// the namespace of Totals; otherwise the failure shows only raw bytes.
void PrintTo(const Totals &t, std::ostream *os) {
    const char *status = t.status == ChunkedStatus::done        ? "done"
                         : t.status == ChunkedStatus::malformed ? "malformed"
                                                                : "needMore";
    *os << "{consumed " << t.consumed << ", data " << t.data << ", " << status << "}";
}

// Feeds input in pieces that end at the given cut offsets (ascending), as a connection would:
// every piece is handed over once, and feeding stops when the decoder has decided.
Totals decodeInPieces(const std::string &input, const std::vector<std::size_t> &cuts) {
    ChunkedDecoder decoder;
    Totals totals;
    std::size_t begin = 0;
    // Runs once more than there are cuts, for the tail after the last one. Without cuts that
    // single piece is the whole input.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : input.size();
        // Equal neighbouring cuts, or a cut at either end, make an empty piece, so feed is also
        // tried with no bytes in the middle of a body.
        const std::span<const char> piece(input.data() + begin, end - begin);
        const ChunkedStep step = decoder.feed(piece);
        EXPECT_LE(step.consumed, piece.size());
        EXPECT_LE(step.data, step.consumed);
        EXPECT_EQ(step.status, decoder.status());
        totals.consumed += step.consumed;
        totals.data += step.data;
        totals.status = step.status;
        // Earlier pieces were all taken in full, so at this point totals.consumed is the offset in
        // the whole input at which the decoder decided. Feeding on would blur that offset.
        if (step.status != ChunkedStatus::needMore)
            break;
        EXPECT_EQ(step.consumed, piece.size()) << "needMore must take the whole piece";
        begin = end;
    }
    return totals;
}

Totals decodeWhole(const std::string &input) {
    return decodeInPieces(input, {});
}

Totals decodeBytewise(const std::string &input) {
    // Cuts at 1 to size - 1 give pieces of one byte each. An empty input gets no cuts and is fed
    // once as an empty piece.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < input.size(); ++i)
        cuts.push_back(i);
    return decodeInPieces(input, cuts);
}

Totals expected(const Case &c) {
    return {c.consumed == kWhole ? c.input.size() : c.consumed, c.data, c.status};
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Trailer lines of `lines` lines, each taking `lineBytes` bytes with its CR LF.
std::string trailerLines(std::size_t lines, std::size_t lineBytes) {
    // The fixed part "X: " plus CR LF takes 5 bytes, so lineBytes must be at least 5 or the
    // unsigned subtraction wraps.
    std::string s;
    for (std::size_t i = 0; i < lines; ++i)
        s += "X: " + repeat('t', lineBytes - 5) + "\r\n";
    return s;
}

std::vector<Case> validCases() {
    using enum ChunkedStatus;
    // Holds finished bodies first, then unfinished ones that end in needMore with all input taken.
    // Sizes are hexadecimal in either case, so "a" and "F" give 10 + 15 = 25 data bytes. The line
    // limit leaves out CR LF: "5;" plus kMaxChunkLineBytes - 2 bytes just fits. The trailer limit
    // includes each line's CR LF but not the final empty line, so 16 lines of a sixteenth each
    // fill it exactly. Bytes after the final empty line belong to the next message and stay
    // unconsumed.
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"two chunks", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 7, done, kWhole},
        {"no data at all", "0\r\n\r\n", 0, done, kWhole},
        {"hex digits of both cases", "a\r\n0123456789\r\nF\r\n0123456789abcde\r\n0\r\n\r\n", 25, done, kWhole},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 5, done, kWhole},
        {"many leading zeros do not overflow", repeat('0', 40) + "1\r\nx\r\n0\r\n\r\n", 1, done, kWhole},
        {"extensions", "5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", 5, done, kWhole},
        {"quoted extension holding ;", "5;a=\"x;y\"\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"blanks before extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"white space around ; and =", "5 ;\tname \t= \tvalue ; flag\r\nhello\r\n0 ; last = \"yes\"\r\n\r\n", 5, done,
         kWhole},
        {"white space after a name, then the next extension", "5;a ;b\t;c\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"every token character in names and values",
         "5;!#$%&'*+-.^_`|~09azAZ=!#$%&'*+-.^_`|~09azAZ\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"quoted value with escaped quote, backslash and tab", "5;a=\"x\\\"y\\\\z\\\tq\"\r\nhello\r\n0\r\n\r\n", 5,
         done, kWhole},
        {"quoted value of every allowed kind of byte", "5;a=\" \t!#[]~\x80\xff\\\xff\\ \\a\"\r\nhello\r\n0\r\n\r\n", 5,
         done, kWhole},
        {"empty quoted value", "5;a=\"\"\r\nhello\r\n0\r\n\r\n", 5, done, kWhole},
        {"quoted value, white space, another extension", "5;a=\"b\" ;c=d;e=\"f\"\r\nhello\r\n0\r\n\r\n", 5, done,
         kWhole},
        {"trailers", "5\r\nhello\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n", 5, done, kWhole},
        {"trailer with an empty value", "0\r\nX:\r\n\r\n", 0, done, kWhole},
        {"trailer value of tabs, colons, quotes and bytes above 0x7F", "0\r\nX-A:\t\xc3\xa9 a:b \"c\" \t\r\n\r\n", 0,
         done, kWhole},
        {"every token character in a trailer name", "0\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n", 0, done, kWhole},
        {"data that looks like framing", "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", 7, done, kWhole},
        {"data with every byte value",
         "100\r\n" +
             [] {
                 // Built at run time because a std::string made from a plain literal would end at
                 // the NUL. The size line "100" is hexadecimal for these 256 bytes.
                 std::string s;
                 for (int b = 0; b < 256; ++b)
                     s += static_cast<char>(b);
                 return s;
             }() +
             "\r\n0\r\n\r\n",
         256, done, kWhole},
        {"next request left untouched", "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 5, done, 15},
        {"next body left untouched", "0\r\n\r\n0\r\n\r\n", 0, done, 5},
        {"size line of the longest length", "5;" + repeat('e', kMaxChunkLineBytes - 2) + "\r\nhello\r\n0\r\n\r\n", 5,
         done, kWhole},
        {"trailer line of the longest length", "0\r\nX: " + repeat('t', kMaxChunkLineBytes - 3) + "\r\n\r\n", 0, done,
         kWhole},
        {"trailer section of the largest size", "0\r\n" + trailerLines(16, kMaxTrailerBytes / 16) + "\r\n", 0, done,
         kWhole},
        {"nothing yet", "", 0, needMore, kWhole},
        {"inside the size", "5", 0, needMore, kWhole},
        {"after the size line's CR", "5\r", 0, needMore, kWhole},
        {"inside the data", "5\r\nhel", 3, needMore, kWhole},
        {"inside an extension", "5;abc", 0, needMore, kWhole},
        {"after white space following a name", "5;a ", 0, needMore, kWhole},
        {"after =", "5;a= ", 0, needMore, kWhole},
        {"inside a quoted value", "5;a=\"x", 0, needMore, kWhole},
        {"after a backslash in a quoted value", "5;a=\"\\", 0, needMore, kWhole},
        {"inside a trailer name", "0\r\nX-", 0, needMore, kWhole},
        {"last chunk missing", "5\r\nhello\r\n", 5, needMore, kWhole},
        {"final empty line missing", "5\r\nhello\r\n0\r\n", 5, needMore, kWhole},
        {"inside the trailers", "0\r\nX: y\r\n", 0, needMore, kWhole},
        {"final CR without LF yet", "0\r\n\r", 0, needMore, kWhole},
        {"largest size", "7fffffffffffffff\r\nabc", 3, needMore, kWhole},
    };
}

std::vector<Case> malformedCases() {
    using enum ChunkedStatus;
    // The last number is the offset of the first refused byte, which is not consumed. In
    // "3\r\nhello" the size line takes 3 bytes and the data 3 more, so the second l is refused at
    // 6 where a CR is due. Sizes are refused at the digit that would pass 2^63 - 1: fifteen digits
    // of 8000000000000000 make 2^59, and the sixteenth would make 2^63, hence 15. Limits refuse
    // the first byte beyond them; the 3 added for trailers is the "0\r\n" before them.
    return {
        {"not a hex digit", "g\r\n", 0, malformed, 0},
        {"not a hex digit after a digit", "5g\r\n", 0, malformed, 1},
        {"0x prefix", "0x5\r\nhello\r\n", 0, malformed, 1},
        {"sign", "+5\r\nhello\r\n", 0, malformed, 0},
        {"empty size line", "\r\nhello\r\n", 0, malformed, 0},
        {"blank before the size", " 5\r\nhello\r\n", 0, malformed, 0},
        {"junk after blanks", "5 x\r\nhello\r\n", 0, malformed, 2},
        {"second number after a blank", "5 6\r\nhello\r\n", 0, malformed, 2},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", 3, malformed, 6},
        {"no CR LF after data", "5\r\nhelloX\r\n0\r\n\r\n", 5, malformed, 8},
        {"CR without LF after data", "5\r\nhello\rX0\r\n\r\n", 5, malformed, 9},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", 5, malformed, 8},
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", 0, malformed, 1},
        {"bare LF after an extension", "5;x\nhello\r\n0\r\n\r\n", 0, malformed, 3},
        {"bare LF after blanks", "5 \nhello\r\n0\r\n\r\n", 0, malformed, 2},
        {"CR without LF in the size line", "5\rhello\r\n", 0, malformed, 2},
        {"CR inside a quoted extension", "5;a=\"x\ry\"\r\nhello\r\n", 0, malformed, 6},
        {"bare LF as the final line", "0\r\n\n", 0, malformed, 3},
        {"CR without LF as the final line", "0\r\n\rX", 0, malformed, 4},
        {"bare LF after a trailer", "0\r\nX: y\n\r\n", 0, malformed, 7},
        {"size over 63 bits", "8000000000000000\r\n", 0, malformed, 15},
        {"size over 64 bits", "10000000000000000\r\n", 0, malformed, 16},
        {"size of many f digits", repeat('f', 40) + "\r\n", 0, malformed, 15},
        {"huge extension", "5;" + repeat('e', 5000) + "\r\nhello\r\n0\r\n\r\n", 0, malformed, kMaxChunkLineBytes},
        {"endless leading zeros", repeat('0', 5000), 0, malformed, kMaxChunkLineBytes},
        {"endless blanks", "5" + repeat(' ', 5000), 0, malformed, kMaxChunkLineBytes},
        {"huge trailer line", "0\r\nX: " + repeat('t', 5000) + "\r\n\r\n", 0, malformed, 3 + kMaxChunkLineBytes},
        {"trailer section too large", "0\r\n" + trailerLines(17, kMaxTrailerBytes / 16) + "\r\n", 0, malformed,
         3 + kMaxTrailerBytes},
        {"data after a malformed byte is not counted", "3\r\nabc\r\nz\r\nhello", 3, malformed, 8},
        {"huge quoted extension", "5;a=\"" + repeat('q', 5000) + "\"\r\nhello\r\n0\r\n\r\n", 0, malformed,
         kMaxChunkLineBytes},
    };
}

// Size lines outside the grammar of chunk extensions (RFC 9112 7.1.1).
std::vector<Case> malformedExtensionCases() {
    using enum ChunkedStatus;
    // White space after the size, a name or a value is accepted only if another part follows, so
    // the fault is found at the CR and not at the blank: "5 \r\n" stops at 2. Inputs with a NUL
    // need the s suffix to keep their full length; without it "5;ext\0..." would shrink to
    // "5;ext", which is merely unfinished and gives needMore.
    return {
        {"; without an extension", "5;\r\nhello\r\n0\r\n\r\n", 0, malformed, 2},
        {"space without an extension", "5 \r\nhello\r\n0\r\n\r\n", 0, malformed, 2},
        {"tab without an extension", "5\t\r\nhello\r\n0\r\n\r\n", 0, malformed, 2},
        {"blanks before the line end", "5\t \r\nhello\r\n0\r\n\r\n", 0, malformed, 3},
        {"space on the last chunk", "5\r\nhello\r\n0 \r\n\r\n", 5, malformed, 12},
        {"a bracket in a name", "5;bad[=x\r\nhello\r\n0\r\n\r\n", 0, malformed, 5},
        {"NUL after ;", "5;\0ext\r\nhello\r\n0\r\n\r\n"s, 0, malformed, 2},
        {"NUL after a name", "5;ext\0\r\nhello\r\n0\r\n\r\n"s, 0, malformed, 5},
        {"NUL in a token value", "5;a=b\0c\r\nhello\r\n"s, 0, malformed, 5},
        {"white space after a name, then the line end", "5;a \r\nhello\r\n", 0, malformed, 4},
        {"white space after a value, then the line end", "5;a=b\t\r\nhello\r\n", 0, malformed, 6},
        {"= without a value", "5;a=\r\nhello\r\n", 0, malformed, 4},
        {"= and white space without a value", "5;a= \r\nhello\r\n", 0, malformed, 5},
        {"a value without a name", "5;=b\r\nhello\r\n", 0, malformed, 2},
        {"two ; in a row", "5;;a\r\nhello\r\n", 0, malformed, 2},
        {"a second =", "5;a=b=c\r\nhello\r\n", 0, malformed, 5},
        {"a comma between extensions", "5;a,b\r\nhello\r\n", 0, malformed, 3},
        {"a quoted name", "5;\"a\"=b\r\nhello\r\n", 0, malformed, 2},
        {"a quote inside a token value", "5;a=b\"c\"\r\nhello\r\n", 0, malformed, 5},
        {"junk after a quoted value", "5;a=\"b\"c\r\nhello\r\n", 0, malformed, 7},
        {"NUL inside a quoted value", "5;a=\"x\0\"\r\nhello\r\n"s, 0, malformed, 6},
        {"DEL inside a quoted value", "5;a=\"x\x7f\"\r\nhello\r\n", 0, malformed, 6},
        {"bare LF inside a quoted value", "5;a=\"x\n\"\r\nhello\r\n", 0, malformed, 6},
        {"an escaped control byte", "5;a=\"\\\x01\"\r\nhello\r\n", 0, malformed, 6},
        {"an escaped CR", "5;a=\"\\\r\n\"\r\nhello\r\n", 0, malformed, 6},
        {"a quote left open to the line end", "5;a=\"x\r\nhello\r\n", 0, malformed, 6},
    };
}

// Trailer sections that are not field lines (RFC 9112 7.1.2).
std::vector<Case> malformedTrailerCases() {
    using enum ChunkedStatus;
    // Offsets include the 3 bytes of "0\r\n". The request line is refused at its first space, 3 +
    // 3 = 6, since a name must run straight to its colon. The folded line is refused at 9, where a
    // new name should start. Two literals are split before b because a hex escape takes every hex
    // digit that follows, and \x7fb would be read as one escape.
    return {
        {"a request line", "0\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", 0, malformed, 6},
        {"a line without a colon", "0\r\nNoColon\r\n\r\n", 0, malformed, 10},
        {"an empty name", "0\r\n: v\r\n\r\n", 0, malformed, 3},
        {"a space before the colon", "0\r\nX : v\r\n\r\n", 0, malformed, 4},
        {"a tab before the colon", "0\r\nX\t: v\r\n\r\n", 0, malformed, 4},
        {"white space at the start of the first line", "0\r\n X: v\r\n\r\n", 0, malformed, 3},
        {"a folded line", "0\r\nX: a\r\n b\r\n\r\n", 0, malformed, 9},
        {"a second line without a colon", "0\r\nX: a\r\nY\r\n\r\n", 0, malformed, 10},
        {"NUL in a value", "0\r\nX: a\0b\r\n\r\n"s, 0, malformed, 7},
        {"DEL in a value",
         "0\r\nX: a\x7f"
         "b\r\n\r\n",
         0, malformed, 7},
        {"a control byte in a value",
         "0\r\nX: a\x1b"
         "b\r\n\r\n",
         0, malformed, 7},
        {"a byte above 0x7F in a name", "0\r\nX\xff: v\r\n\r\n", 0, malformed, 4},
        {"a bracket in a name", "0\r\nX[1]: v\r\n\r\n", 0, malformed, 4},
        {"NUL in a name", "0\r\nX\0: v\r\n\r\n"s, 0, malformed, 4},
    };
}

TEST(ChunkedDecoder, ValidAndIncompleteBodies) {
    for (const Case &c : validCases()) {
        SCOPED_TRACE(c.name);
        // The expected status comes from the table, so this one check serves both the finished and
        // the unfinished bodies.
        EXPECT_EQ(decodeWhole(c.input), expected(c));
    }
}

TEST(ChunkedDecoder, MalformedBodiesStopBeforeTheOffendingByte) {
    for (const Case &c : malformedCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeWhole(c.input), expected(c));
    }
}

TEST(ChunkedDecoder, ExtensionsOutsideTheGrammarAreMalformed) {
    for (const Case &c : malformedExtensionCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeWhole(c.input), expected(c));
    }
}

TEST(ChunkedDecoder, TrailerLinesThatAreNotFieldLinesAreMalformed) {
    for (const Case &c : malformedTrailerCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeWhole(c.input), expected(c));
    }
}

TEST(ChunkedDecoder, ByteAtATimeGivesTheSameResult) {
    // The braces build an initializer list that owns copies of the four tables and lives until the
    // loop ends, so the reference stays valid.
    for (const std::vector<Case> &cases :
         {validCases(), malformedCases(), malformedExtensionCases(), malformedTrailerCases()}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Each call now sees a single byte, so the decoder must carry everything between
            // calls: a half-read size, a CR waiting for its LF, a backslash waiting for its byte,
            // and the line and trailer lengths counted so far.
            EXPECT_EQ(decodeBytewise(c.input), expected(c));
        }
    }
}

TEST(ChunkedDecoder, EverySplitPointGivesTheSameResult) {
    for (const std::vector<Case> &cases :
         {validCases(), malformedCases(), malformedExtensionCases(), malformedTrailerCases()}) {
        for (const Case &c : cases) {
            // An input of n bytes has (n + 1)(n + 2) / 2 ordered pairs of cuts, 136 for 15 bytes
            // and 3321 for 80, and each pair decodes the body again.
            if (c.input.size() > 80)
                continue; // the long cases are covered byte at a time
            SCOPED_TRACE(c.name);
            for (std::size_t i = 0; i <= c.input.size(); ++i) {
                for (std::size_t j = i; j <= c.input.size(); ++j) {
                    const Totals totals = decodeInPieces(c.input, {i, j});
                    // Compared by hand so that the first mismatch reports its cuts and ends the
                    // test, instead of thousands of pairs failing in the same way.
                    if (totals != expected(c)) {
                        ADD_FAILURE() << "cuts at " << i << " and " << j;
                        return;
                    }
                }
            }
        }
    }
}

TEST(ChunkedDecoder, DataBudgetStopsAtOnce) {
    const std::string body = "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\nNEXT";
    // The body carries 7 data bytes, so the range runs from one byte per call, through a budget
    // used up exactly by the last data byte, to one that is never used up.
    for (std::uint64_t budget = 1; budget <= 8; ++budget) {
        SCOPED_TRACE(budget);
        ChunkedDecoder decoder;
        Totals totals;
        // The cap on calls ends the loop even if the decoder stops making progress; the totals
        // check below then fails.
        for (int calls = 0; calls < 100 && totals.status == ChunkedStatus::needMore; ++calls) {
            // Unlike in decodeInPieces, a call may leave bytes behind here, so the unread rest is
            // offered again.
            const std::span<const char> rest(body.data() + totals.consumed, body.size() - totals.consumed);
            // The budget holds for this call alone and is granted afresh on the next one. It
            // limits data bytes, not the framing around them.
            const ChunkedStep step = decoder.feed(rest, budget);
            EXPECT_LE(step.data, budget);
            if (step.status == ChunkedStatus::needMore && step.consumed < rest.size()) {
                EXPECT_EQ(step.data, budget) << "only the budget may stop a call short";
            }
            totals.consumed += step.consumed;
            totals.data += step.data;
            totals.status = step.status;
        }
        // All but the 4 bytes of "NEXT" must be consumed, whatever the budget.
        EXPECT_EQ(totals, (Totals{body.size() - 4, 7, ChunkedStatus::done}));
    }
}

// The discard before a reply reads at most one byte more than the unread-body limit: a body of
// exactly the limit ends within that budget, one byte more exhausts it.
TEST(ChunkedDecoder, BudgetOfTheLimitPlusOneSeparatesBodiesAtTheLimit) {
    constexpr std::size_t kLimit = 262144;
    const auto bodyOf = [](std::size_t dataBytes) {
        std::string body;
        // Splits the data into chunks of at most 50000 bytes, so the budget must add up across
        // chunks: the limit becomes five full chunks and one of 12144 bytes. Because n never
        // exceeds left, the subtraction ends at exactly 0.
        for (std::size_t left = dataBytes; left > 0;) {
            const std::size_t n = left < 50000 ? left : 50000;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            body += size + repeat('d', n) + "\r\n";
            left -= n;
        }
        return body + "0\r\n\r\n";
    };
    {
        const std::string body = bodyOf(kLimit);
        ChunkedDecoder decoder;
        // One byte of budget is still left after the last data byte, so the decoder can go on
        // through the last chunk and reach done in a single call.
        const ChunkedStep step = decoder.feed(body, kLimit + 1);
        EXPECT_EQ(step.status, ChunkedStatus::done);
        EXPECT_EQ(step.data, kLimit);
        EXPECT_EQ(step.consumed, body.size());
    }
    {
        const std::string body = bodyOf(kLimit + 1);
        ChunkedDecoder decoder;
        // Here the last data byte uses up the budget, so the call returns before it sees the last
        // chunk. That needMore with data above the limit is how a caller recognises a body that is
        // too long.
        const ChunkedStep step = decoder.feed(body, kLimit + 1);
        EXPECT_EQ(step.status, ChunkedStatus::needMore);
        EXPECT_EQ(step.data, kLimit + 1);
        EXPECT_LT(step.consumed, body.size());
    }
}

TEST(ChunkedDecoder, DecidedDecoderConsumesNothingMoreUntilReset) {
    const std::string body = "2\r\nhi\r\n0\r\n\r\n";
    ChunkedDecoder decoder;
    EXPECT_EQ(decoder.feed(body).status, ChunkedStatus::done);
    // The same valid body is offered again, so taking nothing shows that the earlier decision
    // holds, not that the input was bad.
    ChunkedStep again = decoder.feed(body);
    EXPECT_EQ(again.status, ChunkedStatus::done);
    EXPECT_EQ(again.consumed, 0u);
    EXPECT_EQ(again.data, 0u);

    decoder.reset();
    EXPECT_EQ(decoder.status(), ChunkedStatus::needMore);
    // The string_view keeps the length at 1; a span made from the literal itself would include its
    // closing NUL.
    EXPECT_EQ(decoder.feed(std::string_view("x")).status, ChunkedStatus::malformed);
    again = decoder.feed(body);
    EXPECT_EQ(again.status, ChunkedStatus::malformed);
    EXPECT_EQ(again.consumed, 0u);

    // A malformed result must be cleared as fully as a finished one, so that the next body decodes
    // as if by a new decoder.
    decoder.reset();
    const ChunkedStep fresh = decoder.feed(body);
    EXPECT_EQ(fresh.status, ChunkedStatus::done);
    EXPECT_EQ(fresh.consumed, body.size());
    EXPECT_EQ(fresh.data, 2u);
}

} // namespace
} // namespace greeter::http1
