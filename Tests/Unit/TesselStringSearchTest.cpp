// Search and comparison of TesselString and TesselStringNoCase, and the free comparison
// operators that dispatch on their left operand.

#include "TesselString.h"

#include <gtest/gtest.h>

namespace {

struct FindCase {
    const char* text;
    const char* pattern;
    int32_t start;
    int32_t expected;
};

void PrintTo(const FindCase& c, std::ostream* out) {
    *out << "find(\"" << c.pattern << "\", " << c.start << ") in \"" << c.text << "\"";
}

// ---- Case-sensitive find --------------------------------------------------------------

class TesselStringFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(TesselStringFind, ReturnsIndexFromStringStart) {
    const FindCase& c = GetParam();
    EXPECT_EQ(c.expected, TesselString(c.text).find(TesselString(c.pattern), c.start));
}

INSTANTIATE_TEST_SUITE_P(Cases, TesselStringFind,
                         ::testing::Values(FindCase{"hello world", "world", 0, 6},
                                           FindCase{"hello world", "o", 5, 7},
                                           FindCase{"abcabc", "abc", 1, 3},
                                           FindCase{"abc", "x", 0, TesselString::notFound},
                                           FindCase{"abc", "ABC", 0, TesselString::notFound},
                                           FindCase{"abc", "abcd", 0, TesselString::notFound},
                                           FindCase{"abc", "", 1, 1},
                                           FindCase{"abc", "", 3, 3},
                                           FindCase{"", "", 0, 0}));

TEST(TesselStringFind, NotFoundIsMinusOne) {
    EXPECT_EQ(-1, TesselString::notFound);
}

// ---- Case-insensitive find ------------------------------------------------------------

class TesselStringNoCaseFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(TesselStringNoCaseFind, IgnoresAsciiCase) {
    const FindCase& c = GetParam();
    EXPECT_EQ(c.expected, TesselStringNoCase(c.text).find(TesselString(c.pattern), c.start));
}

INSTANTIATE_TEST_SUITE_P(Cases, TesselStringNoCaseFind,
                         ::testing::Values(FindCase{"Hello World", "WORLD", 0, 6},
                                           FindCase{"abcABC", "abc", 1, 3},
                                           FindCase{"aXb", "xB", 0, 1},
                                           FindCase{"abc", "abcd", 0, TesselString::notFound},
                                           FindCase{"\xC4", "\xE4", 0, TesselString::notFound},
                                           FindCase{"abc", "", 1, 1},
                                           FindCase{"abc", "", 3, TesselString::notFound},
                                           FindCase{"", "", 0, TesselString::notFound}));

TEST(TesselStringNoCaseFind, CallThroughBaseReferenceIsCaseInsensitive) {
    const TesselStringNoCase option("-CONFIG");
    const TesselString& asBase = option;
    EXPECT_EQ(1, asBase.find(TesselString("config")));
}

// ---- Comparison -------------------------------------------------------------------------

struct CompareCase {
    const char* left;
    const char* right;
    int expectedSign;
};

int sign(int value) {
    return (value > 0) - (value < 0);
}

class TesselStringCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(TesselStringCompare, FollowsStrcmpOrder) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(c.expectedSign, sign(TesselString(c.left).compare(TesselString(c.right))));
}

INSTANTIATE_TEST_SUITE_P(Cases, TesselStringCompare,
                         ::testing::Values(CompareCase{"abc", "abc", 0}, CompareCase{"a", "b", -1},
                                           CompareCase{"abc", "ab", 1}, CompareCase{"", "a", -1},
                                           CompareCase{"a", "A", 1}, CompareCase{"_", "A", 1},
                                           CompareCase{"\x80", "a", 1}));

class TesselStringNoCaseCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(TesselStringNoCaseCompare, ComparesLowerCaseForms) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(c.expectedSign, sign(TesselStringNoCase(c.left).compare(TesselString(c.right))));
}

// "_" lies between the upper- and lower-case letters, so it sorts before "A" here.
INSTANTIATE_TEST_SUITE_P(Cases, TesselStringNoCaseCompare,
                         ::testing::Values(CompareCase{"Config", "CONFIG", 0},
                                           CompareCase{"a", "B", -1}, CompareCase{"B", "a", 1},
                                           CompareCase{"abc", "AB", 1}, CompareCase{"_", "A", -1},
                                           CompareCase{"\xC4", "\xE4", -1}));

// ---- Free operators -----------------------------------------------------------------------

TEST(TesselStringOperators, GiveOneOrZero) {
    const TesselString a("a");
    const TesselString b("b");
    EXPECT_EQ(1, a == TesselString("a"));
    EXPECT_EQ(0, a == b);
    EXPECT_EQ(1, a != b);
    EXPECT_EQ(0, a != TesselString("a"));
    EXPECT_EQ(1, a < b);
    EXPECT_EQ(0, b < a);
    EXPECT_EQ(1, b > a);
    EXPECT_EQ(0, a > b);
}

TEST(TesselStringOperators, NoCaseValuesDifferingInCaseAreEqual) {
    EXPECT_EQ(1, TesselStringNoCase("-Config") == TesselStringNoCase("-CONFIG"));
    EXPECT_EQ(0, TesselStringNoCase("-Config") != TesselStringNoCase("-cONFIG"));
}

TEST(TesselStringOperators, LeftOperandDecidesTheComparison) {
    const TesselString plain("config");
    const TesselStringNoCase noCase("CONFIG");
    EXPECT_EQ(0, plain == noCase);
    EXPECT_EQ(1, noCase == plain);
    EXPECT_EQ(1, plain > noCase);
    EXPECT_EQ(0, noCase > plain);
}

TEST(TesselStringOperators, PlainCopyOfNoCaseStringIsCaseSensitive) {
    const TesselStringNoCase noCase("CONFIG");
    const TesselString plain(noCase);
    EXPECT_EQ(noCase.block(), plain.block());
    EXPECT_EQ(0, plain == TesselString("config"));
    EXPECT_EQ(1, noCase == TesselString("config"));
}

} // namespace
