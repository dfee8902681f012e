// Block sizes, sharing, copy-on-write, append, format, range replacement and case
// conversion of TesselString, and its atomic reference count under several threads.

#include "TesselString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a std::string of count copies of c, for format outputs and long range-replacement texts.
std::string repeated(char c, int count) {
    return std::string(static_cast<size_t>(count), c);
}

// Names each instance of a parameterised test after its case.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& testCase) {
    // Gtest appends the returned name to each instance, so every case name in a suite must be
    // unique and made only of letters, digits or underscores.
    return testCase.param.name;
}

// ---- Construction ---------------------------------------------------------------------

struct ConstructionCase {
    const char* name;
    // Called inside the test body, so each instance builds a fresh string whose block starts with
    // a reference count of one.
    std::function<TesselString()> make;
    const char* expectedText;
    // Expected block()->size(), which here is always capacity plus one for the terminator: the
    // default and one-character strings give 33, capacity 128 gives 129, and "hello" gives 6.
    int32_t expectedSize;
};

class TesselStringConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(TesselStringConstruction, GivesTextAndBlockSize) {
    const ConstructionCase& c = GetParam();
    const TesselString s = c.make();
    EXPECT_STREQ(c.expectedText, s.text());
    // length() is compared with the expected text's length, not the block size, so ("ab", 5) has
    // length 2 while its block size is 6.
    EXPECT_EQ(static_cast<int32_t>(std::string(c.expectedText).size()), s.length());
    EXPECT_EQ(c.expectedSize, s.block()->size());
    EXPECT_EQ(1, s.block()->refCount.load());
}

// The length argument both cuts a longer text (TextCutToLength) and sets the capacity when the
// text is shorter (TextShorterThanLength); TesselStringNoCase is returned here through the
// TesselString factory.
INSTANTIATE_TEST_SUITE_P(
    Constructors, TesselStringConstruction,
    ::testing::Values(
        ConstructionCase{"Default", [] { return TesselString(); }, "", 33},
        ConstructionCase{"OneCharacter", [] { return TesselString('x'); }, "x", 33},
        ConstructionCase{"Capacity128", [] { return TesselString(int32_t{128}); }, "", 129},
        ConstructionCase{"CapacityZero", [] { return TesselString(int32_t{0}); }, "", 1},
        ConstructionCase{"Text", [] { return TesselString("hello"); }, "hello", 6},
        ConstructionCase{"EmptyText", [] { return TesselString(""); }, "", 1},
        ConstructionCase{"TextCutToLength", [] { return TesselString("abcdef", 3); }, "abc", 4},
        ConstructionCase{"TextShorterThanLength", [] { return TesselString("ab", 5); }, "ab", 6},
        ConstructionCase{"NoCaseText", [] { return TesselStringNoCase("Hello"); }, "Hello", 6}),
    caseName<ConstructionCase>);

TEST(TesselStringConstruction, ZeroFillsBlockBeyondShortText) {
    const TesselString s("ab", 5);
    // Indices 2 to 5 cover the three unused capacity slots and the terminator of the 6-character
    // block, and all of them must be zero.
    for (int32_t i = 2; i < 6; ++i) {
        EXPECT_EQ('\0', s.text()[i]) << "index " << i;
    }
}

// ---- Sharing and the length cache -------------------------------------------------------

TEST(TesselStringSharing, CopySharesBlockWithoutCopyingCharacters) {
    const TesselString original("shared");
    const TesselString copy(original);
    EXPECT_EQ(original.block(), copy.block());
    // Equal text() pointers show the characters are shared and not duplicated.
    EXPECT_EQ(original.text(), copy.text());
    EXPECT_EQ(2, original.block()->refCount.load());
}

TEST(TesselStringSharing, AssignmentTakesTheOtherBlockAndGivesUpItsOwn) {
    const TesselString source("source");
    TesselString target("target");
    target = source;
    EXPECT_EQ(source.block(), target.block());
    EXPECT_EQ(2, source.block()->refCount.load());
    EXPECT_STREQ("source", target.text());
}

TEST(TesselStringSharing, SelfAssignmentLeavesStringUnchanged) {
    TesselString s("self");
    // Assigning through a const alias makes this a real self-assignment, so the count must stay at
    // one and neither rise nor drop.
    const TesselString& alias = s;
    const TesselString::StringBuffer* before = s.block();
    s = alias;
    EXPECT_EQ(before, s.block());
    EXPECT_EQ(1, s.block()->refCount.load());
    EXPECT_STREQ("self", s.text());
}

TEST(TesselStringSharing, DestroyingAHolderLowersTheCount) {
    const TesselString kept("kept");
    {
        const TesselString copy(kept);
        EXPECT_EQ(2, kept.block()->refCount.load());
    }
    EXPECT_EQ(1, kept.block()->refCount.load());
}

TEST(TesselStringSharing, LengthIsCachedInTheSharedBlock) {
    const TesselString s("four");
    const TesselString copy(s);
    // length is a cache kept in the shared block, where -1 means not yet computed; the first
    // length() call through either holder fills it for both.
    EXPECT_EQ(-1, s.block()->length.load());
    EXPECT_EQ(4, copy.length());
    EXPECT_EQ(4, s.block()->length.load());
}

TEST(TesselStringSharing, IndexingReadsInPlaceWithoutSeparating) {
    TesselString s("abc");
    const TesselString holder(s);
    EXPECT_EQ('b', s[1]);
    // Index 3 is the terminator position, and operator[] can read it.
    EXPECT_EQ('\0', s[3]);
    // Non-const operator[] must return a reference into the shared block, so reading does not
    // trigger copy-on-write and the count stays at two.
    EXPECT_EQ(&s[0], holder.text());
    EXPECT_EQ(2, holder.block()->refCount.load());
}

// ---- Copy-on-write ------------------------------------------------------------------------

struct ModificationCase {
    const char* name;
    // Applied to a string whose block is shared with another holder.
    std::function<void(TesselString&)> modify;
    const char* expectedText;
};

class TesselStringCopyOnWrite : public ::testing::TestWithParam<ModificationCase> {};

TEST_P(TesselStringCopyOnWrite, OtherHolderKeepsTheOldText) {
    const ModificationCase& c = GetParam();
    TesselString s("Hello");
    const TesselString holder(s);
    c.modify(s);
    EXPECT_STREQ(c.expectedText, s.text());
    EXPECT_STREQ("Hello", holder.text());
    // After the write, each string owns a separate block with a count of one, so the writer
    // detached instead of changing the shared block.
    EXPECT_NE(holder.block(), s.block());
    EXPECT_EQ(1, holder.block()->refCount.load());
    EXPECT_EQ(1, s.block()->refCount.load());
}

INSTANTIATE_TEST_SUITE_P(
    Modifications, TesselStringCopyOnWrite,
    ::testing::Values(
        ModificationCase{"Append", [](TesselString& s) { s += TesselString("!"); }, "Hello!"},
        ModificationCase{"Format", [](TesselString& s) { s.format("%d", 7); }, "7"},
        ModificationCase{"RangeReplacement", [](TesselString& s) { s.sub(0, 1) = TesselString("J"); },
                         "Jello"},
        ModificationCase{"ToLower", [](TesselString& s) { s.toLower(); }, "hello"},
        ModificationCase{"ToUpper", [](TesselString& s) { s.toUpper(); }, "HELLO"}),
    caseName<ModificationCase>);

TEST(TesselStringCopyOnWrite, ModificationResetsTheLengthCache) {
    TesselString s("abc");
    EXPECT_EQ(3, s.length());
    s.toUpper();
    // toUpper clears the cache to -1 even though the length is unchanged, and the next length()
    // recomputes 3.
    EXPECT_EQ(-1, s.block()->length.load());
    EXPECT_EQ(3, s.length());
}

// ---- Append and concatenation ---------------------------------------------------------

struct AppendCase {
    const char* left;
    const char* right;
    const char* expectedText;
};

class TesselStringAppend : public ::testing::TestWithParam<AppendCase> {};

// += allocates a block of combined length plus two; for example, "abc" + "de" gives length 5 and
// size 7.
TEST_P(TesselStringAppend, ReallocatesToCombinedLengthPlusTwo) {
    const AppendCase& c = GetParam();
    TesselString s(c.left);
    s += TesselString(c.right);
    EXPECT_STREQ(c.expectedText, s.text());
    EXPECT_EQ(s.length() + 2, s.block()->size());
}

INSTANTIATE_TEST_SUITE_P(Texts, TesselStringAppend,
                         ::testing::Values(AppendCase{"abc", "de", "abcde"}, AppendCase{"", "", ""},
                                           AppendCase{"", "x", "x"}, AppendCase{"x", "", "x"}));

// The default block of 33 is not reused: after appends one to five the sizes are 3, 4, 5, 6 and 7.
TEST(TesselStringAppend, EveryAppendResizesEvenALargeBlock) {
    TesselString s;
    ASSERT_EQ(33, s.block()->size());
    for (int i = 1; i <= 5; ++i) {
        s += TesselString("b");
        EXPECT_EQ(i + 2, s.block()->size()) << "after append " << i;
    }
    EXPECT_STREQ("bbbbb", s.text());
}

TEST(TesselStringAppend, AppendingToItselfDoublesTheText) {
    TesselString s("ab");
    // The source must be read before the block is replaced, so self-append gives "abab" with a
    // count of one.
    s += s;
    EXPECT_STREQ("abab", s.text());
    EXPECT_EQ(4, s.length());
    EXPECT_EQ(1, s.block()->refCount.load());
}

TEST(TesselStringAppend, AppendingASharedHolderToItsSibling) {
    TesselString s("ab");
    const TesselString sibling(s);
    // sibling shares s's block, so the append must detach s and leave sibling's text unchanged.
    s += sibling;
    EXPECT_STREQ("abab", s.text());
    EXPECT_STREQ("ab", sibling.text());
}

TEST(TesselStringConcatenation, LeavesBothOperandsUntouched) {
    const TesselString a("left");
    const TesselString b("right");
    const TesselString::StringBuffer* blockOfA = a.block();
    const TesselString joined = a + b;
    EXPECT_STREQ("leftright", joined.text());
    EXPECT_STREQ("left", a.text());
    EXPECT_STREQ("right", b.text());
    // operator+ must not detach or reallocate a, so its block pointer and count of one stay the
    // same.
    EXPECT_EQ(blockOfA, a.block());
    EXPECT_EQ(1, a.block()->refCount.load());
    EXPECT_EQ(1, joined.block()->refCount.load());
}

// ---- Format ---------------------------------------------------------------------------------

struct FormatCase {
    int outputLength;
    int32_t expectedSize;
};

class TesselStringFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TesselStringFormat, GrowsFreshStringUntilOutputFits) {
    const FormatCase& c = GetParam();
    const std::string output = repeated('x', c.outputLength);
    TesselString s;
    // A default string has 32 characters of room, and format retries with a bigger block while the
    // output does not fit.
    s.format("%s", output.c_str());
    EXPECT_EQ(output, s.text());
    EXPECT_EQ(c.outputLength, s.length());
    // Each capacity is twice the previous one plus two (32, 66, 134, 270), so 33 characters
    // overflow the first block and land in size 67, and 135 needs the fourth block.
    EXPECT_EQ(c.expectedSize, s.block()->size());
}

// A fresh block takes 32 characters, then 66, 134, 270.
INSTANTIATE_TEST_SUITE_P(OutputLengths, TesselStringFormat,
                         ::testing::Values(FormatCase{0, 33}, FormatCase{32, 33}, FormatCase{33, 67},
                                           FormatCase{40, 67}, FormatCase{66, 67}, FormatCase{67, 135},
                                           FormatCase{134, 135}, FormatCase{135, 271}));

TEST(TesselStringFormat, ReplacesPreviousTextAndLeavesLengthUncached) {
    TesselString s("previous text");
    EXPECT_EQ(13, s.length());
    s.format("%d-%s-%c", 42, "x", 'y');
    EXPECT_STREQ("42-x-y", s.text());
    // format does not fill the length cache, which reads -1 until length() is called.
    EXPECT_EQ(-1, s.block()->length.load());
    EXPECT_EQ(6, s.length());
}

TEST(TesselStringFormat, FirstAttemptUsesTheWholeExistingBlock) {
    TesselString s(int32_t{128});
    // 128 characters fit exactly into capacity 128, so no retry is needed and the size stays 129.
    s.format("%s", repeated('z', 128).c_str());
    EXPECT_EQ(128, s.length());
    EXPECT_EQ(129, s.block()->size());
}

TEST(TesselStringFormat, FormattingErrorLeavesEmptyTextInsteadOfGrowingForever) {
    // A wide string that cannot be converted makes formatting fail. The size 9 belongs to the
    // existing "previous" block, so no growth was attempted.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0xD800), 0};
    TesselString s("previous");
    s.format("%ls", unconvertible);
    EXPECT_STREQ("", s.text());
    EXPECT_EQ(9, s.block()->size());
}

// ---- Ranges ---------------------------------------------------------------------------------

struct ReplacementCase {
    const char* name;
    std::string text;
    int32_t start;
    int32_t count;
    const char* replacement;
    std::string expectedText;
    // Worked value for LongText: 40 + 10 + 1 - 2 = 49 capacity, giving size 50; the short cases
    // fall under 32 and get size 33.
    int32_t expectedSize;
};

class TesselStringRangeReplacement : public ::testing::TestWithParam<ReplacementCase> {};

TEST_P(TesselStringRangeReplacement, BuildsAFreshBlock) {
    const ReplacementCase& c = GetParam();
    TesselString s(c.text.c_str());
    const TesselString holder(s);
    const TesselString replacement(c.replacement);
    // Assigning to the range returns the replacement object itself, not the owner, so result
    // aliases the local replacement.
    const TesselString& result = (s.sub(c.start, c.count) = replacement);
    EXPECT_EQ(&replacement, &result);
    EXPECT_EQ(c.expectedText, s.text());
    EXPECT_EQ(c.expectedSize, s.block()->size());
    // holder keeps the original text, which shows that range replacement also detaches.
    EXPECT_EQ(c.text, holder.text());
}

// Capacity is length + replacement length + 1 - count, at least 32.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TesselStringRangeReplacement,
    ::testing::Values(ReplacementCase{"Middle", "abc", 1, 1, "X", "aXc", 33},
                      ReplacementCase{"Front", "abc", 0, 0, "pre", "preabc", 33},
                      ReplacementCase{"End", "abc", 3, 0, "post", "abcpost", 33},
                      ReplacementCase{"Everything", "abc", 0, 3, "", "", 33},
                      ReplacementCase{"LongText", repeated('a', 40), 10, 2, "0123456789",
                                      repeated('a', 10) + "0123456789" + repeated('a', 28), 50}),
    caseName<ReplacementCase>);

TEST(TesselStringRangeReplacement, WalkingFromTheEndKeepsIndicesValid) {
    TesselString s("a b c");
    // Walking downward means each replacement shifts only characters after i, so the smaller
    // indices still to visit stay valid even though "%20" lengthens the text.
    for (int32_t i = s.length() - 1; i >= 0; --i) {
        if (s[i] == ' ') {
            s.sub(i, 1) = TesselString("%20");
        }
    }
    EXPECT_STREQ("a%20b%20c", s.text());
}

TEST(TesselStringRangeReplacement, ReplacementMayBeTheOwnerItself) {
    TesselString s("abc");
    // "a" + "abc" + "c": the range must read the owner's old text before the owner's block is
    // replaced.
    s.sub(1, 1) = s;
    EXPECT_STREQ("aabcc", s.text());
}

TEST(TesselStringRange, ConvertsToANewString) {
    TesselString s("abcdefg");
    const TesselString piece = s.sub(2, 3);
    EXPECT_STREQ("cde", piece.text());
    // The piece's block is sized to its length (3 + 1), without the 32-character minimum used by
    // range replacement.
    EXPECT_EQ(4, piece.block()->size());
    EXPECT_STREQ("abcdefg", s.text());
    // An empty range at the end position 7 is allowed and gives an empty string.
    const TesselString none = s.sub(7, 0);
    EXPECT_STREQ("", none.text());
}

// ---- Case conversion --------------------------------------------------------------------------

TEST(TesselStringCaseConversion, ChangesAsciiLettersOnly) {
    // Bytes above 0x7F, the space, the digit and '@' and '[' (the neighbours of 'A' and 'Z') must
    // all stay as they are.
    TesselString lower("AbZ\xC4\xE4 1@[");
    TesselString upper(lower);
    EXPECT_STREQ("abz\xC4\xE4 1@[", lower.toLower());
    EXPECT_STREQ("ABZ\xC4\xE4 1@[", upper.toUpper());
    // toLower returns the string's own text pointer, which lets the result feed straight into a
    // comparison.
    EXPECT_EQ(lower.text(), lower.toLower());
}

// ---- Threads ------------------------------------------------------------------------------------

TEST(TesselStringThreads, CopiesOfASharedBlockOnSeveralThreadsKeepTheCountExact) {
    // 21 characters, the length every thread checks.
    const TesselString shared("shared across threads");
    constexpr int threadCount = 4;
    constexpr int copiesPerThread = 100000;
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&shared, &mismatches, t] {
            for (int i = 0; i < copiesPerThread; ++i) {
                // Every iteration raises and lowers the shared count twice from several threads at
                // once; lost updates would leave a final count other than one.
                const TesselString copy(shared);
                TesselString assigned;
                assigned = copy;
                if (assigned.length() != 21 || assigned.text()[0] != 's') {
                    // Each thread writes only its own slot, so the counters need no lock.
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
            TesselString own(shared);
            // The append detaches own from the shared block while other threads are still copying
            // it.
            own += TesselString("!");
            if (own.length() != 22) {
                ++mismatches[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(threadCount, 0), mismatches);
    // Once all threads are joined, only shared still holds the block.
    EXPECT_EQ(1, shared.block()->refCount.load());
    EXPECT_STREQ("shared across threads", shared.text());
}

} // namespace
