// Properties of the greeting over generated paths: well-formed UTF-8, no control bytes, bounded
// length, the fused pass equal to the two steps, and the greeting (and the quoted form alone)
// decodable back to the path by the rules of the quoted form.
#include "text/greeting.h"
#include "text/html_escape.h"
#include "text/printable.h"
#include "text/quote.h"
#include "text/text_oracle.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

std::string hexBytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back("0123456789abcdef"[b >> 4]);
        out.push_back("0123456789abcdef"[b & 15]);
        out.push_back(' ');
    }
    return out;
}

// What is wrong with the greeting of path, or an empty text when nothing is.
std::string greetingFault(std::string_view path) {
    ByteBuffer buffer;
    appendGreeting(buffer, path);
    const std::string greeting(buffer.view());

    constexpr std::string_view kOpening = "Hello, \"";
    if (greeting.size() < 9 || greeting.size() > 9 + 6 * path.size())
        return "length " + std::to_string(greeting.size()) + " out of bounds";
    if (!greeting.starts_with(kOpening) || !greeting.ends_with('"'))
        return "not framed by Hello, \" and \"";
    if (!oracle::isWellFormedUtf8(greeting))
        return "not well-formed UTF-8";
    for (const char c : greeting)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "holds a control byte";

    std::string escaped;
    appendHtmlEscaped(escaped, path);
    ByteBuffer twoStep;
    twoStep.append("Hello, ");
    appendQuoted(twoStep, escaped);
    if (twoStep.view() != greeting)
        return "differs from the two-step form " + std::string(twoStep.view());

    const auto unquoted = oracle::unquote(std::string_view(greeting).substr(7), {&isPrintable});
    if (!unquoted)
        return "breaks a rule of the quoted form";
    const auto unescaped = oracle::htmlUnescape(*unquoted);
    if (!unescaped || *unescaped != path)
        return "does not decode back to the path";

    // The quoting step alone, where double quotes of the path reach it.
    ByteBuffer quoted;
    appendQuoted(quoted, path);
    const auto direct = oracle::unquote(quoted.view(), {&isPrintable});
    if (!direct || *direct != path)
        return "the quoted form of the path does not decode back to it";
    return {};
}

// Checks every path that next() yields; reports only the first fault so that a broken build
// does not print thousands of lines.
template <typename NextPath> void checkPaths(std::size_t count, NextPath next) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = next(i);
        const std::string fault = greetingFault(path);
        if (!fault.empty()) {
            ADD_FAILURE() << "path bytes " << hexBytes(path) << ": " << fault;
            return;
        }
    }
}

TEST(GreetingProperties, HoldForEverySingleByte) {
    checkPaths(256, [](std::size_t i) { return std::string(1, static_cast<char>(i)); });
}

TEST(GreetingProperties, HoldForEveryBytePair) {
    checkPaths(65536, [](std::size_t i) {
        return std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
    });
}

// Long paths are scanned in blocks: every byte at every position of a 40-byte plain path.
TEST(GreetingProperties, HoldForEveryByteAtEveryPositionOfALongPath) {
    constexpr std::size_t kLength = 40;
    checkPaths(256 * kLength, [](std::size_t i) {
        std::string path(kLength, 'a');
        path[i % kLength] = static_cast<char>(i / kLength);
        return path;
    });
}

// Short paths are tested in one vector step: every byte at every position of every length up to
// just past the longest that step takes.
TEST(GreetingProperties, HoldForEveryByteAtEveryPositionOfAShortPath) {
    for (std::size_t length = 1; length <= 17; ++length) {
        SCOPED_TRACE(length);
        checkPaths(256 * length, [length](std::size_t i) {
            std::string path(length, 'a');
            path[i % length] = static_cast<char>(i / length);
            return path;
        });
    }
}

TEST(GreetingProperties, HoldForRandomBytes) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> length(0, 48);
    std::uniform_int_distribution<int> byte(0, 255);
    checkPaths(20000, [&](std::size_t) {
        std::string path(static_cast<std::size_t>(length(random)), '\0');
        for (char &c : path)
            c = static_cast<char>(byte(random));
        return path;
    });
}

// Random code points from every region that the rules tell apart, encoded as UTF-8, with now and
// then a sequence cut short or a stray byte, so that well-formed and ill-formed units mix.
TEST(GreetingProperties, HoldForRandomUtf8) {
    struct Region {
        char32_t first, last;
    };
    constexpr Region kRegions[] = {
        {0x00, 0x7F},       {0x80, 0xFF},        {0x100, 0x7FF},   {0x800, 0xD7FF},
        {0xE000, 0xFFFF},   {0x10000, 0x10FFFF}, {0xFFF0, 0xFFFF}, {0x2000, 0x206F},
        {0xE0000, 0xE01FF}, {0x1F900, 0x1F9FF},  {0x21, 0x2F},     {0x5C, 0x5C},
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> units(0, 16);
    std::uniform_int_distribution<std::size_t> region(0, std::size(kRegions) - 1);
    std::uniform_int_distribution<int> damage(0, 19);
    checkPaths(20000, [&](std::size_t) {
        std::string path;
        for (std::size_t n = units(random); n > 0; --n) {
            const Region r = kRegions[region(random)];
            const auto cp =
                static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(r.first, r.last)(random));
            std::string bytes = oracle::encode(cp);
            const int d = damage(random);
            if (d == 0 && bytes.size() > 1)
                bytes.pop_back();
            else if (d == 1)
                bytes.push_back(static_cast<char>(0x80 + d));
            path += bytes;
        }
        return path;
    });
}

} // namespace
} // namespace greeter::text
