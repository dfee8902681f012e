// TList: append order and links, ownership of nodes and values, and the iterator.

#include "TList"
#include "TesselString.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Counts live instances, so a test sees exactly which copies a list destroys.
class Tracked {
public:
    explicit Tracked(int* liveCounter) : live(liveCounter) { ++*live; }
    Tracked(const Tracked& other) : live(other.live) { ++*live; }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { --*live; }

private:
    int* live;
};

const char* const nullIteratorMessage = "TList::Iterator::iterator(): the interator is null.";

TEST(TListAppend, EmptyListHasNoNodes) {
    const TList<int> list;
    EXPECT_EQ(nullptr, list.head);
    EXPECT_EQ(nullptr, list.tail);
    EXPECT_EQ(0, list.count);
}

TEST(TListAppend, KeepsAppendOrderLinksAndCount) {
    TList<int> list;
    list.append(10);
    list.append(20);
    list.append(30);
    ASSERT_EQ(3, list.count);
    const TList<int>::Node* first = list.head;
    const TList<int>::Node* second = first->next;
    const TList<int>::Node* third = second->next;
    EXPECT_EQ(third, list.tail);
    EXPECT_EQ(10, first->value);
    EXPECT_EQ(20, second->value);
    EXPECT_EQ(30, third->value);
    EXPECT_EQ(nullptr, first->prev);
    EXPECT_EQ(first, second->prev);
    EXPECT_EQ(second, third->prev);
    EXPECT_EQ(nullptr, third->next);
}

TEST(TListAppend, SingleNodeIsHeadAndTail) {
    TList<int> list;
    list.append(7);
    EXPECT_EQ(list.head, list.tail);
    EXPECT_EQ(nullptr, list.head->prev);
    EXPECT_EQ(nullptr, list.head->next);
    EXPECT_EQ(1, list.count);
}

TEST(TListAppend, StoresACopyOfTheValue) {
    TList<TesselString> list;
    TesselString original("value");
    list.append(original);
    EXPECT_EQ(original.block(), list.head->value.block());
    original.toUpper();
    EXPECT_STREQ("value", list.head->value.text());
}

TEST(TListIterator, WalksInAppendOrderLikeTheNodeChain) {
    TList<TesselString> list;
    for (const char* text : {"one", "two", "three"}) {
        list.append(TesselString(text));
    }
    std::vector<std::string> walked;
    TList<TesselString>::Iterator it(list);
    EXPECT_EQ(&list, it.list);
    while (it.more()) {
        walked.emplace_back(it.iterator().text());
        it.advance();
    }
    std::vector<std::string> chained;
    for (const TList<TesselString>::Node* node = list.head; node != nullptr; node = node->next) {
        chained.emplace_back(node->value.text());
    }
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), walked);
    EXPECT_EQ(chained, walked);
}

TEST(TListIterator, GivesAReferenceIntoTheNode) {
    TList<int> list;
    list.append(1);
    TList<int>::Iterator it(list);
    it.iterator() = 5;
    EXPECT_EQ(5, list.head->value);
}

TEST(TListIterator, ThrowsOnEmptyListWithMessageAndCodeZero) {
    TList<int> list;
    TList<int>::Iterator it(list);
    EXPECT_FALSE(it.more());
    try {
        it.iterator();
        FAIL() << "iterator() on an empty list did not throw";
    } catch (const KorvaneException& e) {
        EXPECT_STREQ(nullIteratorMessage, e.message());
        EXPECT_EQ(0, e.code());
    }
}

TEST(TListIterator, PastTheTailStaysThereAndThrows) {
    TList<int> list;
    list.append(1);
    TList<int>::Iterator it(list);
    it.advance();
    EXPECT_FALSE(it.more());
    it.advance();
    EXPECT_EQ(nullptr, it.current);
    EXPECT_THROW(it.iterator(), KorvaneException);
}

TEST(TListOwnership, ListOfPointersLeavesObjectsAlive) {
    int live = 0;
    std::vector<std::unique_ptr<Tracked>> objects;
    {
        TList<Tracked*> list;
        for (int i = 0; i < 3; ++i) {
            objects.push_back(std::make_unique<Tracked>(&live));
            list.append(objects.back().get());
        }
    }
    EXPECT_EQ(3, live);
}

TEST(TListOwnership, ListOfObjectsDestroysEachStoredValue) {
    int live = 0;
    {
        TList<Tracked> list;
        for (int i = 0; i < 3; ++i) {
            list.append(Tracked(&live));
        }
        EXPECT_EQ(3, live);
    }
    EXPECT_EQ(0, live);
}

TEST(TListOwnership, DestroyingAListReleasesItsStrings) {
    const TesselString kept("kept");
    {
        TList<TesselString> list;
        list.append(kept);
        list.append(kept);
        EXPECT_EQ(3, kept.block()->refCount.load());
    }
    EXPECT_EQ(1, kept.block()->refCount.load());
}

} // namespace
