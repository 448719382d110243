#include "text/utf8.h"

namespace greeter::text {

namespace {

constexpr bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

constexpr Utf8Unit illFormed(unsigned char first) {
    return {first, 1, false};
}

} // namespace

Utf8Unit decodeUtf8(std::string_view text, std::size_t pos) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t available = text.size() - pos;
    const unsigned char b0 = byteAt(0);
    if (b0 < 0x80)
        return {b0, 1, true};

    // Length and the allowed range of the second byte, by the first byte; later bytes are
    // always 80 to BF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (inRange(b0, 0xC2, 0xDF)) {
        length = 2;
    } else if (b0 == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (inRange(b0, 0xE1, 0xEC) || inRange(b0, 0xEE, 0xEF)) {
        length = 3;
    } else if (b0 == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (b0 == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (inRange(b0, 0xF1, 0xF3)) {
        length = 4;
    } else if (b0 == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return illFormed(b0);
    }

    if (available < length || !inRange(byteAt(1), low, high))
        return illFormed(b0);
    for (std::size_t i = 2; i < length; ++i)
        if (!inRange(byteAt(i), 0x80, 0xBF))
            return illFormed(b0);

    // The payload bits of the first byte: 5 for a 2-byte, 4 for a 3-byte, 3 for a 4-byte lead.
    char32_t codePoint = b0 & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        codePoint = (codePoint << 6) | (byteAt(i) & 0x3Fu);
    return {codePoint, length, true};
}

} // namespace greeter::text
