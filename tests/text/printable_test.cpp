/*
 * Checks isPrintable against Unicode 11 in three ways that back each other up. Named code points
 * probe the categories and the edges of runs, a formula settles each value below U+0100, and a
 * count over the whole code space catches a range that is too wide or too narrow elsewhere. The
 * count alone would miss one code point wrongly in and another wrongly out.
 */
#include "text/printable.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace greeter::text {
namespace {

struct PrintableCase {
    const char *name;
    // Can hold values past U+10FFFF, which the last two rows of the table use: such input must
    // give false.
    char32_t codePoint;
    bool printable;
};

TEST(IsPrintable, KnowsTheSetOfUnicode11) {
    // Several rows sit in pairs on both sides of an edge, such as U+0377 and U+0378 or U+2FA1D and
    // U+2FA1E, so a range that is off by one at that end fails by name. Marks count as printable,
    // while spaces other than U+0020 do not.
    const PrintableCase cases[] = {
        {"U+0000 control", 0x0000, false},
        {"U+001F control", 0x001F, false},
        {"U+0020 space", 0x0020, true},
        {"U+007E tilde", 0x007E, true},
        {"U+007F delete", 0x007F, false},
        {"U+0085 next line (Cc)", 0x0085, false},
        {"U+00A0 no-break space (Zs)", 0x00A0, false},
        {"U+00A1 inverted exclamation mark", 0x00A1, true},
        {"U+00AD soft hyphen (Cf)", 0x00AD, false},
        {"U+00FF y with diaeresis", 0x00FF, true},
        {"U+0100 A with macron", 0x0100, true},
        {"U+0300 combining grave accent (Mn)", 0x0300, true},
        {"U+0377 last of a Greek run", 0x0377, true},
        {"U+0378 unassigned", 0x0378, false},
        {"U+0903 Devanagari visarga (Mc)", 0x0903, true},
        {"U+1680 ogham space mark (Zs)", 0x1680, false},
        {"U+200B zero width space (Cf)", 0x200B, false},
        {"U+2028 line separator (Zl)", 0x2028, false},
        {"U+2029 paragraph separator (Zp)", 0x2029, false},
        {"U+20DD combining enclosing circle (Me)", 0x20DD, true},
        {"U+20AC euro sign (Sc)", 0x20AC, true},
        {"U+3000 ideographic space (Zs)", 0x3000, false},
        {"U+4E00 first CJK unified ideograph", 0x4E00, true},
        {"U+9FEF last CJK unified ideograph of Unicode 11", 0x9FEF, true},
        {"U+9FF0 assigned after Unicode 11", 0x9FF0, false},
        {"U+A7BA assigned after Unicode 11", 0xA7BA, false},
        {"U+D800 surrogate (Cs)", 0xD800, false},
        {"U+DFFF surrogate (Cs)", 0xDFFF, false},
        {"U+E000 private use (Co)", 0xE000, false},
        {"U+FEFF byte order mark (Cf)", 0xFEFF, false},
        {"U+FFFD replacement character", 0xFFFD, true},
        {"U+FFFE noncharacter", 0xFFFE, false},
        {"U+FFFF noncharacter", 0xFFFF, false},
        {"U+10000 Linear B syllable", 0x10000, true},
        {"U+1F600 grinning face", 0x1F600, true},
        {"U+1F6F9 skateboard, new in Unicode 11", 0x1F6F9, true},
        {"U+1F971 assigned after Unicode 11", 0x1F971, false},
        {"U+2FA1D last CJK compatibility ideograph", 0x2FA1D, true},
        {"U+2FA1E unassigned", 0x2FA1E, false},
        {"U+E0001 language tag (Cf)", 0xE0001, false},
        {"U+E0100 variation selector 17 (Mn)", 0xE0100, true},
        {"U+E01EF variation selector 256 (Mn)", 0xE01EF, true},
        {"U+E01F0 unassigned", 0xE01F0, false},
        {"U+F0000 private use (Co)", 0xF0000, false},
        {"U+10FFFF noncharacter", 0x10FFFF, false},
        {"above U+10FFFF", 0x110000, false},
        {"largest value", 0xFFFFFFFF, false},
    };
    for (const PrintableCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPrintable(c.codePoint), c.printable);
    }
}

TEST(IsPrintable, BelowU0100IsExactlyAsciiGraphicsSpaceAndLatin1GraphicsWithoutSoftHyphen) {
    for (char32_t cp = 0; cp < 0x100; ++cp) {
        // The cast makes the stream print a number, as C++20 has no output of char32_t to a narrow
        // stream. U+0085 shows as "U+85".
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(cp));
        // Gives 95 values from 0x20 to 0x7E and 94 from 0xA1 to 0xFF, 189 in all.
        const bool expected = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA1 && cp != 0xAD);
        EXPECT_EQ(isPrintable(cp), expected);
    }
}

// Unicode 11.0.0 has 137,374 assigned graphic and format characters; of them 152 are format
// characters (Cf) and 19 separators (17 Zs, one Zl, one Zp), and U+0020 is added back.
TEST(IsPrintable, HoldsAsManyCodePointsAsUnicode11HasLettersMarksNumbersPunctuationAndSymbols) {
    std::uint32_t count = 0;
    // Surrogates and unassigned values are passed in too, so one wrongly accepted raises the
    // count.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        count += isPrintable(cp) ? 1 : 0;
    // Comes to 137,204. A change of Unicode version in the tables changes this sum and the rows
    // named after Unicode 11.
    EXPECT_EQ(count, 137374u - 152u - 19u + 1u);
}

} // namespace
} // namespace greeter::text
