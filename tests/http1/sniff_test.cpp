/*
 * Pins the content type that sniffContentType gives for a sample, in two ways. The plain tests
 * state sample and type by hand: greetings, each single byte, the 512-byte limit and a range of
 * signatures with near misses. The tests on the fixture generate samples and take the expected
 * type from sniffContentTypeByTable, so they show where the two functions differ but not a mistake
 * that both share; the hand-written rows are there for that. The tests share no state, so they can
 * run in any order.
 */
#include "http1/sniff.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greeter::http1 {
namespace {

using namespace std::string_view_literals;

// Types expected by more than one test; those that a single test needs are spelled out in its
// rows.
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kFontObject = "application/vnd.ms-fontobject";

// The sample is a view, so its bytes must outlive the row, as a string literal's do. A literal
// without the sv suffix is measured up to its first NUL, so a sample that holds a NUL needs the
// suffix or it is silently cut short.
struct SniffCase {
    const char *name;
    std::string_view sample;
    std::string_view type;
};

// Greetings are "Hello, " and a double quote, then the quoted path, then a closing quote.
TEST(Sniff, GreetingsAreTextUnlessBytes34And35AreLP) {
    // The opening 'Hello, "' fills offsets 0 to 7, the slash is at 8 and the letters a to y fill 9
    // to 33, which puts the next two characters at 34 and 35. Dropping the y moves LP to 33 and
    // 34, where it no longer counts. A change to the greeting's prefix shifts all of these rows.
    const SniffCase kCases[] = {
        {"short greeting", "Hello, \"/x\"", kText},
        {"LP at offsets 34 and 35", "Hello, \"/abcdefghijklmnopqrstuvwxyLP\"", kFontObject},
        {"LQ at offsets 34 and 35", "Hello, \"/abcdefghijklmnopqrstuvwxyLQ\"", kText},
        {"lower-case lp", "Hello, \"/abcdefghijklmnopqrstuvwxylp\"", kText},
        {"LP one byte early", "Hello, \"/abcdefghijklmnopqrstuvwxLPz\"", kText},
        {"LP ending a 36-byte sample", "Hello, \"/abcdefghijklmnopqrstuvwxyLP", kFontObject},
        {"35 bytes ending in L", "Hello, \"/abcdefghijklmnopqrstuvwxyL", kText},
        {"quoted escapes stay text", "Hello, \"/\\x00\\t\\u00e9\"", kText},
        {"UTF-8 after the prefix", "Hello, \"/caf\xC3\xA9\"", kText},
    };
    for (const SniffCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniffContentType(c.sample), c.type);
    }
}

// The byte stands at offset 6, behind "plain ", so no signature at the start can decide the type
// and only the text rule is left.
TEST(Sniff, EveryByteIsTextOrBinaryAsTheTextRuleSays) {
    // Each byte value inside otherwise plain text.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        std::string sample = "plain ";
        sample += static_cast<char>(b);
        sample += " text";
        // Of the 32 values below 0x20, five stay text: tab, line feed, form feed, carriage return
        // (0x09, 0x0A, 0x0C, 0x0D) and escape (0x1B). DEL and everything from 0x80 up are text
        // too, even where a lone high byte is not valid UTF-8.
        const bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
        EXPECT_EQ(sniffContentType(sample), binary ? kBinary : kText);
    }
}

// Offset 511 is the last byte that counts and 512 the first that does not, so the same control
// byte is tried on both sides of the limit.
TEST(Sniff, OnlyTheFirst512BytesAreExamined) {
    std::string sample(600, 'a');
    sample[511] = '\x01';
    EXPECT_EQ(sniffContentType(sample), kBinary);
    sample[511] = 'a';
    sample[512] = '\x01';
    EXPECT_EQ(sniffContentType(sample), kText);
    // Cuts the control byte off again, leaving a sample of exactly the limit with nothing beyond
    // it.
    sample.resize(512);
    EXPECT_EQ(sniffContentType(sample), kText);
}

// The NULs would make this sample binary under the text rule, so the font type shows that LP at 34
// and 35 is decided before that rule. With LQ no signature is left and the NULs decide.
TEST(Sniff, EmbeddedOpenTypeMatchesBinaryFontsToo) {
    std::string font(38, '\0');
    font[0] = '\x01';
    font[34] = 'L';
    font[35] = 'P';
    EXPECT_EQ(sniffContentType(font), kFontObject);
    font[35] = 'Q';
    EXPECT_EQ(sniffContentType(font), kBinary);
}

// With no bytes there is nothing binary to find, so the answer is text.
TEST(Sniff, EmptySampleIsText) {
    EXPECT_EQ(sniffContentType(""), kText);
}

TEST(Sniff, OtherSignatures) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x10AIFF"
    // would read the A as part of the escape. The ISO media samples start with a box length that
    // matches their size, 0x18 for 24 bytes and 0x14 for 20.
    const SniffCase kCases[] = {
        {"HTML after leading whitespace", " \t\n\x0C\r<html><body>", "text/html; charset=utf-8"},
        {"HTML tag in any case", "<HtMl>", "text/html; charset=utf-8"},
        {"HTML tag ended by a space", "<p class=x>", "text/html; charset=utf-8"},
        {"HTML tag not ended", "<html", kText},
        {"longer tag name is not a match", "<pre>", kText},
        {"doctype", "<!doctype html>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"vertical tab is not skipped", "\x0B<html>", kBinary},
        {"XML after whitespace", "\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"PDF", "%PDF-1.7\n", "application/pdf"},
        {"PDF needs its dash", "%PDF", kText},
        {"PDF only at the start", " %PDF-1.7", kText},
        {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
        {"GIF89a", "GIF89a\x01\0\x01\0"sv, "image/gif"},
        {"GIF87a", "GIF87a"sv, "image/gif"},
        {"JPEG", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"WebP", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        {"WAVE", "RIFF\x24\0\0\0WAVEfmt "sv, "audio/wave"},
        {"AVI",
         "RIFF\x24\0\0\0"
         "AVI LIST"sv,
         "video/avi"},
        {"AIFF",
         "FORM\0\0\0\x10"
         "AIFFCOMM"sv,
         "audio/aiff"},
        {"UTF-8 BOM", "\xEF\xBB\xBFhello", kText},
        {"UTF-8 BOM before control bytes", "\xEF\xBB\xBF\x01\x02", kText},
        {"UTF-16BE BOM", "\xFE\xFF\0h"sv, "text/plain; charset=utf-16be"},
        {"UTF-16LE BOM", "\xFF\xFEh\0"sv, "text/plain; charset=utf-16le"},
        {"gzip", "\x1F\x8B\x08\0"sv, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\0"sv, "application/zip"},
        {"WebAssembly", "\0asm\x01\0\0\0"sv, "application/wasm"},
        {"WOFF2", "wOF2\0\x01\0\0"sv, "font/woff2"},
        {"ISO media with an mp4 brand",
         "\0\0\0\x18"
         "ftypisom\0\0\x02\0"
         "isommp41"sv,
         "video/mp4"},
        {"ISO media without an mp4 brand",
         "\0\0\0\x14"
         "ftypqt  \0\0\x02\0"
         "qt  "sv,
         kBinary},
        {"WebM", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"sv, "video/webm"},
        {"EBML of another document type", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"sv, kBinary},
        {"unknown binary", "\x01\x02\x03\x04"sv, kBinary},
    };
    for (const SniffCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniffContentType(c.sample), c.type);
    }
}

// The shortcut that sniffContentType takes (a first byte that starts no signature, then the font
// and text rows alone, in whole windows where bytes past the sample are readable) against every
// row tried in order. Each sample is sniffed on its own and inside storage that holds bytes after
// it that would change the type if they counted (binary bytes, "LP" at offsets 34 and 35).
class SniffAgreesWithTheTable : public testing::Test {
protected:
    // Sniffs the sample twice against one expected type: first with only its length known, then
    // with more readable bytes declared. A failed ASSERT leaves this helper only, so the loops in
    // the calling test go on to their next sample.
    void expectSame(std::string_view sample) {
        const std::string_view expected = sniffContentTypeByTable(sample);
        ASSERT_EQ(sniffContentType(sample), expected) << testing::PrintToString(std::string(sample));
        std::string stored(sample);
        // At least 40 binary bytes follow the sample: one of 10 bytes gets storage of 64, one of
        // 512 gets 552. Counting any of them would turn a text sample binary.
        stored.resize(std::max<std::size_t>(sample.size() + 40, 64), '\x01');
        // From 35 bytes on, offset 34 belongs to the sample itself, and writing there would change
        // the input for which the expected type was computed.
        if (sample.size() <= 34) { // after the sample only
            stored[34] = 'L';
            stored[35] = 'P';
        }
        // The view keeps the sample's own length; the second argument says how many bytes may be
        // read from its start.
        ASSERT_EQ(sniffContentType({stored.data(), sample.size()}, stored.size()), expected)
            << "with readable bytes after " << testing::PrintToString(std::string(sample));
    }
};

// Length 0 has no first byte to set, so its 256 rounds all try the same empty sample.
TEST_F(SniffAgreesWithTheTable, EveryFirstByteAtEveryShortLength) {
    for (std::size_t length = 0; length <= 40; ++length) {
        for (int first = 0; first < 256; ++first) {
            std::string sample(length, 'a');
            if (length > 0)
                sample[0] = static_cast<char>(first);
            expectSame(sample);
            // 36 is the shortest length that contains offset 35.
            if (length >= 36) { // the font row's bytes
                sample[34] = 'L';
                sample[35] = 'P';
                expectSame(sample);
            }
        }
    }
}

// Offset 0 is left to the test before this one. A single changed byte among H's can never form LP,
// so these samples exercise the text rule: 780 length and place pairs, each with 256 values.
TEST_F(SniffAgreesWithTheTable, EveryByteAtEveryPlaceOfAShortText) {
    for (std::size_t length = 2; length <= 40; ++length)
        for (std::size_t at = 1; at < length; ++at)
            for (int b = 0; b < 256; ++b) {
                std::string sample(length, 'H');
                sample[at] = static_cast<char>(b);
                expectSame(sample);
            }
}

TEST_F(SniffAgreesWithTheTable, SignaturePrefixesAndWhatFollowsThem) {
    // Only what is listed here is tried, so a signature new to the table needs an entry of its own
    // to have its prefixes covered.
    const std::string_view kSignatures[] = {"<!DOCTYPE HTML ",
                                            "<html>",
                                            "<head ",
                                            "<script>",
                                            "<iframe ",
                                            "<h1>",
                                            "<div ",
                                            "<font>",
                                            "<table ",
                                            "<a>",
                                            "<style ",
                                            "<title>",
                                            "<b ",
                                            "<body>",
                                            "<br>",
                                            "<p ",
                                            "<!-- ",
                                            " \t\n<?xml",
                                            "%PDF-",
                                            "%!PS-Adobe-",
                                            "\xFE\xFF",
                                            "\xFF\xFE",
                                            "\xEF\xBB\xBF",
                                            "\0\0\x01\0"sv,
                                            "\0\0\x02\0"sv,
                                            "BM",
                                            "GIF87a",
                                            "GIF89a",
                                            "RIFF\0\0\0\0WEBPVP"sv,
                                            "\x89PNG\r\n\x1A\n",
                                            "\xFF\xD8\xFF",
                                            "FORM\0\0\0\0"
                                            "AIFF"sv,
                                            "ID3",
                                            "OggS\0"sv,
                                            "MThd\0\0\0\x06"sv,
                                            "RIFF\0\0\0\0"
                                            "AVI "sv,
                                            "RIFF\0\0\0\0WAVE"sv,
                                            "\0\0\0\x10"
                                            "ftypmp42"sv,
                                            "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"sv,
                                            "\xFF\xE2",
                                            "\0\x01\0\0"sv,
                                            "OTTO",
                                            "ttcf",
                                            "wOFF",
                                            "wOF2",
                                            "\x1F\x8B\x08",
                                            "PK\x03\x04",
                                            "Rar!\x1A\x07\0"sv,
                                            "7z\xBC\xAF\x27\x1C",
                                            "\0asm"sv};
    // Prefix 0 leaves just the following text, and the full size gives the whole signature. The
    // rests include both bytes that can end an HTML tag, and a text of 39 bytes that takes even an
    // empty prefix past the font row's offsets.
    for (const std::string_view signature : kSignatures)
        for (std::size_t prefix = 0; prefix <= signature.size(); ++prefix)
            for (const std::string_view rest : {""sv, " "sv, ">"sv, "a plain text after it that runs past 36"sv})
                for (const char last : {'a', '\x01'}) {
                    std::string sample(signature.substr(0, prefix));
                    sample += rest;
                    expectSame(sample);
                    // The last byte is harmless or binary: where no signature has matched, the
                    // binary one must turn the result from text to binary.
                    sample += last;
                    expectSame(sample);
                }
}

TEST_F(SniffAgreesWithTheTable, AroundTheExaminedBytesEnd) {
    // The lengths lie on both sides of the 512-byte limit, the places at the start and around 496
    // and 512. The bytes are one that makes text binary, two control bytes that do not, and two
    // characters that occur in signatures.
    for (std::size_t length : {496u, 511u, 512u, 513u, 530u})
        for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 495u, 496u, 510u, 511u, 512u, 513u})
            for (const char b : {'\x01', '\n', '\x1B', 'L', '<'}) {
                std::string sample(length, 'H');
                // A place past the end, such as 511 in a sample of 496, leaves the sample plain.
                if (at < length)
                    sample[at] = b;
                expectSame(sample);
            }
}

} // namespace
} // namespace greeter::http1
