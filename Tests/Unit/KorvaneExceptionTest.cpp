// KorvaneException: owned message text, the "*VOID*" stand-in, and copies.

#include "KorvaneException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Answers a code of its own, to show that a copy asks the original through code().
class RecodedException : public KorvaneException {
public:
    // The base is given code 1 but code() answers 77, so a copy reporting 77 took its code through
    // the virtual call.
    RecodedException() : KorvaneException("recoded", 1) {}
    int32_t code() const override { return 77; }
};

TEST(KorvaneException, KeepsItsOwnCopyOfTheMessage) {
    char text[] = "Owner::operation(): failed.";
    const KorvaneException e(text, 42);
    // The caller's buffer is overwritten after construction, so an unchanged message shows the
    // exception copied the text.
    std::strcpy(text, "changed");
    EXPECT_STREQ("Owner::operation(): failed.", e.message());
    EXPECT_EQ(42, e.code());
}

TEST(KorvaneException, WithoutMessageAnswersVoid) {
    // A null message is answered with the "*VOID*" text while the code given is still kept.
    const KorvaneException e(nullptr, 9);
    EXPECT_STREQ("*VOID*", e.message());
    EXPECT_EQ(9, e.code());
}

TEST(KorvaneExceptionCopy, OwnsSeparateTextThatOutlivesTheOriginal) {
    auto original = std::make_unique<KorvaneException>("message", 5);
    const KorvaneException copy(*original);
    // Distinct pointers show the copy has its own buffer, and reading it after the original is
    // destroyed confirms it.
    EXPECT_NE(original->message(), copy.message());
    original.reset();
    EXPECT_STREQ("message", copy.message());
    EXPECT_EQ(5, copy.code());
}

TEST(KorvaneExceptionCopy, OfMessagelessExceptionHasCodeZero) {
    const KorvaneException original(nullptr, 9);
    // The copy of a messageless exception reports code 0, not the original's 9.
    const KorvaneException copy(original);
    EXPECT_STREQ("*VOID*", copy.message());
    EXPECT_EQ(0, copy.code());
}

TEST(KorvaneExceptionCopy, TakesTheCodeThroughTheVirtualAccessor) {
    const RecodedException original;
    const KorvaneException copy(original);
    EXPECT_STREQ("recoded", copy.message());
    EXPECT_EQ(77, copy.code());
}

TEST(KorvaneException, ThrownByValueArrivesIntact) {
    try {
        // The thrown temporary is caught by reference, and both message and code must arrive
        // unchanged.
        throw KorvaneException("Thrower::run(): broken.", 3);
    } catch (const KorvaneException& e) {
        EXPECT_STREQ("Thrower::run(): broken.", e.message());
        EXPECT_EQ(3, e.code());
        return;
    }
    FAIL() << "nothing was caught";
}

} // namespace
