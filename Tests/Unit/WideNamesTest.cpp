/*
 * Tests that toWideName turns a byte name into UTF-16 and toNarrowName turns it back. Valid UTF-8
 * is decoded, and each other byte becomes U+DC00 plus that byte, so the round trip is exact. A
 * fixed table checks both directions case by case. Exhaustive and random byte names check narrow
 * to wide to narrow, and one well-formed UTF-16 name checks the opposite order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "WideNames.h"

using platform::toNarrowName;
using platform::toWideName;

namespace {

// One table row: bytes and wide must map to each other exactly, in both directions.
struct Conversion {
    const char* title;
    std::string bytes;
    std::u16string wide;
};

// Valid UTF-8 keeps its characters; each byte outside valid UTF-8 becomes U+DC00 + byte.
const std::vector<Conversion> conversions = {
    {"ascii", "report.xml", u"report.xml"},
    {"two-byte character", "caf\xc3\xa9", u"caf\u00e9"},
    {"three-byte character", "\xe2\x82\xac", u"\u20ac"},
    {"supplementary character as a surrogate pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"highest code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
    {"latin-1 byte", "caf\xe9", u"caf\xdce9"},
    {"stray continuation byte", "\x80", u"\xdc80"},
    {"byte that never starts a sequence", "\xff\xfe", u"\xdcff\xdcfe"},
    {"overlong two-byte slash", "\xc0\xaf", u"\xdcc0\xdcaf"},
    {"overlong three-byte slash", "\xe0\x80\xaf", u"\xdce0\xdc80\xdcaf"},
    {"overlong four-byte form", "\xf0\x8f\xbf\xbf", u"\xdcf0\xdc8f\xdcbf\xdcbf"},
    {"encoded surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
    {"truncated at the end", "a\xe2\x82", u"a\xdce2\xdc82"},
    {"lead byte followed by ascii", "\xc3\x41", u"\xdcc3\x41"},
    {"truncated four-byte sequence before ascii", "\xf0\x9f\x98x", u"\xdcf0\xdc9f\xdc98x"},
};

TEST(WideNamesTest, ConvertsEachKindOfByteSequenceBothWays) {
    for (const Conversion& conversion : conversions) {
        // The title appears in any failure message, since the loop body is shared by every row.
        SCOPED_TRACE(conversion.title);
        EXPECT_EQ(toWideName(conversion.bytes), conversion.wide);
        EXPECT_EQ(toNarrowName(conversion.wide), conversion.bytes);
    }
}

TEST(WideNamesTest, EveryOneAndTwoByteNameSurvivesTheRoundTrip) {
    // Covers all 256 one-byte names and all 65536 two-byte names; ASSERT stops at the first
    // failure, and the streamed values name the failing bytes.
    for (int first = 0; first < 256; ++first) {
        const std::string single(1, static_cast<char>(first));
        ASSERT_EQ(toNarrowName(toWideName(single)), single) << first;
        for (int second = 0; second < 256; ++second) {
            const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(toNarrowName(toWideName(pair)), pair) << first << " " << second;
        }
    }
}

TEST(WideNamesTest, ArbitraryByteNamesSurviveTheRoundTrip) {
    // A fixed seed gives the same names on every run.
    std::mt19937 generator(20240611);
    // Mostly bytes from the ranges that start or continue multi-byte sequences.
    std::uniform_int_distribution<int> highByte(0x80, 0xFF);
    // Starts at 0x01, so no generated name contains a NUL byte.
    std::uniform_int_distribution<int> anyByte(0x01, 0xFF);
    std::uniform_int_distribution<int> length(1, 16);
    for (int round = 0; round < 20000; ++round) {
        std::string name;
        const int size = length(generator);
        // Positions 0, 3, 6 and so on draw from anyByte, and the others from highByte. For
        // example, size 4 gives any, high, high, any.
        for (int index = 0; index < size; ++index)
            name += static_cast<char>(index % 3 == 0 ? anyByte(generator) : highByte(generator));
        ASSERT_EQ(toNarrowName(toWideName(name)), name);
    }
}

TEST(WideNamesTest, WellFormedUtf16SurvivesTheRoundTrip) {
    // Mixes two-byte, three-byte and four-byte characters, including the highest code point as a
    // surrogate pair.
    const std::u16string name = u"r\u00e9sum\u00e9-\u4e2d\u6587-\xd83d\xde00-\xdbff\xdfff.xml";
    EXPECT_EQ(toWideName(toNarrowName(name)), name);
    // Also fixes the exact UTF-8 bytes, not only that the round trip holds.
    EXPECT_EQ(
        toNarrowName(name),
        "r\xc3\xa9sum\xc3\xa9-\xe4\xb8\xad\xe6\x96\x87-\xf0\x9f\x98\x80-\xf4\x8f\xbf\xbf.xml");
}

}  // namespace
