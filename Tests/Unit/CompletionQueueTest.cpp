/*
 * Drives the platform CompletionQueue against real temporary directories: a directory is opened,
 * bound under a key, then armed with a buffer, and wait() returns either a batch of change records
 * for that key or a posted packet with key 0. Watched holds one directory's handle, buffer, byte
 * count and overlapped, and its address is the key. The fixture's watch, arm and next helpers wrap
 * those calls in that order. recordsUntilPost posts a packet and drains batches, re-arming after
 * each, until the packet comes back. parseWideBatch walks the record chain that each batch holds.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CompletionQueue.h"
#include "LastError.h"
#include "TempDirectory.h"
#include "WideNames.h"

using namespace platform;

namespace {

// One change record of a batch: its action and its name as bytes.
using Record = std::pair<uint32_t, std::string>;
using Records = std::vector<Record>;

// A directory bound to the queue with its own buffer, as the forwarder keeps one; its
// address is its key, so it must stay in place.
struct Watched {
    // Stays invalid until the fixture's watch opens the directory.
    DirectoryHandle handle = invalidDirectoryHandle;
    // Record offsets in a batch are multiples of 4, which parseWideBatch checks, so the buffer
    // starts on a 4-byte boundary.
    alignas(4) unsigned char buffer[notifyBufferSize] = {};
    // arm hands the queue this address; recordsUntilPost checks that it holds the same count that
    // wait reports.
    uint32_t bytesReturned = 0;
    // wait hands back this object's address as the completion's overlapped, which tests compare
    // against it.
    Overlapped overlapped;
    // The address is never 0, so a batch cannot be mistaken for a posted packet; this is why
    // Watched lives behind a unique_ptr and never moves.
    CompletionKey key() const { return reinterpret_cast<CompletionKey>(this); }
};

// The records of a batch, in order, with their names in UTF-16 as delivered.
std::vector<std::pair<uint32_t, std::u16string>> parseWideBatch(const unsigned char* buffer,
                                                                uint32_t bytes) {
    std::vector<std::pair<uint32_t, std::u16string>> records;
    uint32_t offset = 0;
    // A completion of 0 bytes, as after an overflow, yields no records.
    while (bytes > 0) {
        uint32_t next, action, nameLength;
        // Each record starts with a 12-byte header: next offset, action, name length. With bytes =
        // 8 the check fails and the loop stops with no records.
        EXPECT_LE(offset + 12, bytes);
        if (offset + 12 > bytes) break;
        std::memcpy(&next, buffer + offset, 4);
        std::memcpy(&action, buffer + offset + 4, 4);
        std::memcpy(&nameLength, buffer + offset + 8, 4);
        // The name must also end within the reported bytes.
        EXPECT_LE(offset + 12 + nameLength, bytes);
        // Names are UTF-16, so their byte length is even.
        EXPECT_EQ(nameLength % 2, 0u);
        // One code unit per two bytes, e.g. a 10-byte name gives 5 units.
        std::u16string name(nameLength / 2, u'\0');
        std::memcpy(&name[0], buffer + offset + 12, name.size() * 2);
        records.emplace_back(action, name);
        // A next offset of 0 marks the last record of the batch.
        if (next == 0) break;
        EXPECT_EQ(next % 4, 0u);
        // next must step over this record's header and name. For "a.xml" that is 12 + 10 = 22
        // bytes, so it must be at least 22 and a multiple of 4, for example 24.
        EXPECT_GE(next, 12 + nameLength);
        // next is relative to the current record, not to the start of the buffer.
        offset += next;
    }
    return records;
}

// The records of a batch with their names converted back to bytes.
Records parseBatch(const unsigned char* buffer, uint32_t bytes) {
    Records records;
    for (const auto& record : parseWideBatch(buffer, bytes))
        records.emplace_back(record.first, toNarrowName(record.second));
    return records;
}

// Opens path for writing without ever writing to it or creating it.
void touchExisting(const std::string& path) {
    // O_TRUNC without O_CREAT fails on a missing path instead of creating it. Each call yields one
    // close of a file opened for writing, the event the overflow test repeats.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << path;
    ::close(descriptor);
}

size_t openDescriptorCount() {
    size_t count = 0;
    // The count includes "." and ".." and the descriptor the listing itself holds, so it runs a
    // little above the descriptors in use. An unopenable listing gives 0.
    DIR* listing = opendir("/proc/self/fd");
    while (listing && readdir(listing)) ++count;
    if (listing) closedir(listing);
    return count;
}

class CompletionQueueTest : public ::testing::Test {
protected:
    // What one wait produced, together with the last error read straight after it.
    struct Completion {
        bool ok = false;
        uint32_t bytes = 0;
        CompletionKey key = 0;
        Overlapped* overlapped = nullptr;
        uint32_t error = 0;
    };

    void SetUp() override {
        // A null queue fails SetUp, so no test runs without one.
        queue = CompletionQueue::Create();
        ASSERT_TRUE(queue) << errorText(lastError());
    }

    // Opens and binds a directory; the record must not move afterwards.
    std::unique_ptr<Watched> watch(const std::string& path) {
        auto watched = std::make_unique<Watched>();
        // EXPECT rather than ASSERT, so the record is returned even when opening or binding fails.
        watched->handle = queue->openDirectory(path.c_str());
        EXPECT_NE(watched->handle, invalidDirectoryHandle) << errorText(lastError());
        EXPECT_TRUE(queue->bind(watched->handle, watched->key())) << errorText(lastError());
        return watched;
    }

    bool arm(Watched& watched) {
        // Every arming offers the whole buffer and this directory's own byte count and overlapped.
        return queue->arm(watched.handle, watched.buffer, notifyBufferSize, &watched.bytesReturned,
                          &watched.overlapped);
    }

    Completion next(uint32_t timeoutMilliseconds = 5000) {
        Completion completion;
        // Clearing first keeps a stale error from an earlier call out of a successful completion.
        setLastError(0);
        completion.ok = queue->wait(timeoutMilliseconds, &completion.bytes, &completion.key,
                                    &completion.overlapped);
        completion.error = lastError();
        return completion;
    }

    // Posts a packet and returns every record the armed directory delivers before it,
    // re-arming after each batch as the forwarder does.
    Records recordsUntilPost(Watched& watched) {
        Records records;
        // The packet queues behind changes already made, so its arrival marks the end of them (see
        // PostStandsBehindEarlierChanges).
        EXPECT_TRUE(queue->post());
        for (;;) {
            const Completion completion = next();
            EXPECT_TRUE(completion.ok) << completion.error;
            // A failure or the posted packet (key 0) ends the drain, so the loop cannot spin
            // forever.
            if (!completion.ok || completion.key == 0) break;
            EXPECT_EQ(completion.key, watched.key());
            EXPECT_EQ(completion.bytes, watched.bytesReturned);
            const Records batch = parseBatch(watched.buffer, completion.bytes);
            records.insert(records.end(), batch.begin(), batch.end());
            // Without re-arming, records that did not fit in this batch would never be delivered.
            EXPECT_TRUE(arm(watched));
        }
        return records;
    }

    TempDirectory temp;
    std::unique_ptr<CompletionQueue> queue;
};

// One kind of change in a watched directory and the records it must produce.
struct MappingCase {
    const char* title;
    // Runs before the directory is watched, so its changes produce no records.
    std::function<void(const TempDirectory&)> before;  // before the directory is watched
    std::function<void(const TempDirectory&)> change;
    Records expected;
};

// Lets gtest print the case by its title.
void PrintTo(const MappingCase& mappingCase, std::ostream* out) { *out << mappingCase.title; }

void nothing(const TempDirectory&) {}

void moveFile(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
}

// Each case runs with a fresh inbox and outside directory; expected lists the records in the order
// they must arrive.
const MappingCase mappingCases[] = {
    {"NewFileWritten",
     nothing,
     [](const TempDirectory& t) { t.writeFile("inbox/order.xml", "<order/>"); },
     {{fileActionAdded, "order.xml"}}},
    {"ExistingFileRewritten",
     [](const TempDirectory& t) { t.writeFile("inbox/old.xml", "1"); },
     [](const TempDirectory& t) { t.writeFile("inbox/old.xml", "2"); },
     {{fileActionModified, "old.xml"}}},
    {"MovedInFromAnotherDirectory",
     [](const TempDirectory& t) { t.writeFile("outside/in.xml", "x"); },
     [](const TempDirectory& t) { moveFile(t / "outside/in.xml", t / "inbox/in.xml"); },
     {{fileActionAdded, "in.xml"}}},
    {"RenamedInside",
     [](const TempDirectory& t) { t.writeFile("inbox/a.tmp", "x"); },
     [](const TempDirectory& t) { moveFile(t / "inbox/a.tmp", t / "inbox/a.xml"); },
     {{fileActionRenamedOldName, "a.tmp"}, {fileActionRenamedNewName, "a.xml"}}},
    {"Removed",
     [](const TempDirectory& t) { t.writeFile("inbox/gone.xml", "x"); },
     [](const TempDirectory& t) { ASSERT_EQ(::unlink((t / "inbox/gone.xml").c_str()), 0); },
     {{fileActionRemoved, "gone.xml"}}},
    {"MovedOut",
     [](const TempDirectory& t) { t.writeFile("inbox/out.xml", "x"); },
     [](const TempDirectory& t) { moveFile(t / "inbox/out.xml", t / "outside/out.xml"); },
     {{fileActionRemoved, "out.xml"}}},
    {"MovesOutAroundARename",
     [](const TempDirectory& t) {
         // These three files exist before the watch, so only the moves below are reported.
         for (const char* name : {"x.xml", "a.tmp", "y.xml"})
             t.writeFile(std::string("inbox/") + name, "x");
     },
     [](const TempDirectory& t) {
         // Moves out and a rename inside must keep their order in the batch.
         moveFile(t / "inbox/x.xml", t / "outside/x.xml");
         moveFile(t / "inbox/a.tmp", t / "inbox/a.xml");
         moveFile(t / "inbox/y.xml", t / "outside/y.xml");
     },
     {{fileActionRemoved, "x.xml"},
      {fileActionRenamedOldName, "a.tmp"},
      {fileActionRenamedNewName, "a.xml"},
      {fileActionRemoved, "y.xml"}}},
    {"SubdirectoryChangesIgnored",
     nothing,
     [](const TempDirectory& t) {
         // Expected is empty: creating the subdirectory, writing inside it and renaming it all
         // yield no record for inbox.
         t.makeDirectory("inbox/sub");
         t.writeFile("inbox/sub/deep.xml", "x");
         moveFile(t / "inbox/sub", t / "inbox/sub2");
     },
     {}},
};

class CompletionQueueMappingTest : public CompletionQueueTest,
                                   public ::testing::WithParamInterface<MappingCase> {};

TEST_P(CompletionQueueMappingTest, ReportsTheChangeAsItsAction) {
    temp.makeDirectory("inbox");
    temp.makeDirectory("outside");
    GetParam().before(temp);
    auto inbox = watch(temp / "inbox");
    ASSERT_TRUE(arm(*inbox));
    GetParam().change(temp);
    EXPECT_EQ(recordsUntilPost(*inbox), GetParam().expected);
}

// The generated test names come from the titles, so each title must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Actions, CompletionQueueMappingTest, ::testing::ValuesIn(mappingCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

TEST_F(CompletionQueueTest, CreationAloneCompletesNothing) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    ASSERT_TRUE(arm(*inbox));
    // Creating an empty file without writing, and creating a symlink, are both expected to
    // complete nothing.
    const int descriptor = ::open((temp / "inbox/empty").c_str(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
    ASSERT_EQ(::symlink("/etc/hostname", (temp / "inbox/link").c_str()), 0);

    // A short wait must time out with waitTimeout rather than deliver a batch.
    const Completion quiet = next(100);
    EXPECT_FALSE(quiet.ok);
    EXPECT_EQ(quiet.error, waitTimeout);
    EXPECT_TRUE(recordsUntilPost(*inbox).empty());
}

TEST_F(CompletionQueueTest, TimeOutReturnsFalseWithWaitTimeout) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    ASSERT_TRUE(arm(*inbox));
    // A timeout of 0 polls; 30 waits briefly. Both report no overlapped.
    for (const uint32_t timeout : {0u, 30u}) {
        const Completion completion = next(timeout);
        EXPECT_FALSE(completion.ok);
        EXPECT_EQ(completion.error, waitTimeout);
        EXPECT_EQ(completion.overlapped, nullptr);
    }
}

TEST_F(CompletionQueueTest, PostStandsBehindEarlierChanges) {
    auto first = watch(temp.makeDirectory("first"));
    auto second = watch(temp.makeDirectory("second"));
    ASSERT_TRUE(arm(*first));
    ASSERT_TRUE(arm(*second));
    temp.writeFile("first/1.xml", "1");
    temp.writeFile("second/2.xml", "2");
    // Posting after both writes checks that the packet comes after both batches, in the order the
    // changes were made.
    ASSERT_TRUE(queue->post());

    const Completion one = next();
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(one.key, first->key());
    EXPECT_EQ(one.overlapped, &first->overlapped);
    EXPECT_EQ(parseBatch(first->buffer, one.bytes), Records({{fileActionAdded, "1.xml"}}));
    const Completion two = next();
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.key, second->key());
    EXPECT_EQ(parseBatch(second->buffer, two.bytes), Records({{fileActionAdded, "2.xml"}}));
    // The posted packet carries key 0, no bytes and no overlapped.
    const Completion posted = next();
    EXPECT_TRUE(posted.ok);
    EXPECT_EQ(posted.key, 0u);
    EXPECT_EQ(posted.bytes, 0u);
    EXPECT_EQ(posted.overlapped, nullptr);
}

TEST_F(CompletionQueueTest, UnarmedDirectoryKeepsItsChangesForTheNextArming) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    temp.writeFile("inbox/a.xml", "a");
    temp.writeFile("inbox/b.xml", "b");
    // Nothing is armed, so the packet comes back first even though changes are pending.
    ASSERT_TRUE(queue->post());
    const Completion posted = next();
    ASSERT_TRUE(posted.ok);
    EXPECT_EQ(posted.key, 0u);

    // Arming afterwards delivers the changes kept while unarmed, in order.
    ASSERT_TRUE(arm(*inbox));
    const Completion batch = next();
    ASSERT_TRUE(batch.ok);
    EXPECT_EQ(batch.key, inbox->key());
    EXPECT_EQ(parseBatch(inbox->buffer, batch.bytes),
              Records({{fileActionAdded, "a.xml"}, {fileActionAdded, "b.xml"}}));
}

TEST_F(CompletionQueueTest, LargeBatchIsSplitAcrossArmingsWithoutLoss) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    Records expected;
    // Each name is 39 characters, so a record is 12 + 78 = 90 bytes rounded to 92, and 150 records
    // make 13800 bytes. The test expects this to need more than one batch.
    for (int index = 0; index < 150; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "a-rather-long-file-name-number-%04d.xml", index);
        temp.writeFile(std::string("inbox/") + name, "x");
        expected.emplace_back(fileActionAdded, name);
    }
    Records received;
    int batches = 0;
    // Each pass re-arms and takes one batch until every record has come, so lost or repeated
    // records would show in the comparison.
    while (received.size() < expected.size()) {
        ASSERT_TRUE(arm(*inbox));
        const Completion batch = next();
        ASSERT_TRUE(batch.ok);
        ASSERT_GT(batch.bytes, 0u);
        ASSERT_LE(batch.bytes, notifyBufferSize);
        const Records records = parseBatch(inbox->buffer, batch.bytes);
        received.insert(received.end(), records.begin(), records.end());
        ++batches;
    }
    EXPECT_GT(batches, 1);
    EXPECT_EQ(received, expected);
}

TEST_F(CompletionQueueTest, PostFromAnotherThreadWakesTheWait) {
    std::thread poster([this] { EXPECT_TRUE(queue->post()); });
    const Completion completion = next(10000);
    poster.join();
    EXPECT_TRUE(completion.ok);
    EXPECT_EQ(completion.key, 0u);
    EXPECT_EQ(completion.overlapped, nullptr);
}

TEST_F(CompletionQueueTest, NamesArriveAsUtf16AndConvertBackToTheirBytes) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    ASSERT_TRUE(arm(*inbox));
    // One name is valid UTF-8 and must arrive as the UTF-16 form below, a surrogate pair included.
    // The other holds bytes that are not valid UTF-8, which must still convert back to the same
    // bytes.
    const std::string utf8Name = "r\xc3\xa9sum\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.xml";
    const std::string rawName = "latin1-\xe9-\xff\xfe-\xc0\xaf.xml";
    temp.writeFile("inbox/" + utf8Name, "x");
    temp.writeFile("inbox/" + rawName, "x");
    ASSERT_TRUE(queue->post());

    const Completion batch = next();
    ASSERT_TRUE(batch.ok);
    ASSERT_EQ(batch.key, inbox->key());
    const auto wide = parseWideBatch(inbox->buffer, batch.bytes);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0].second, u"r\u00e9sum\u00e9-\u20ac-\xd83d\xde00.xml");
    EXPECT_EQ(toNarrowName(wide[0].second), utf8Name);
    EXPECT_EQ(toNarrowName(wide[1].second), rawName);
    // The converted name must name the file that is really there.
    EXPECT_TRUE(fileExists(temp / ("inbox/" + toNarrowName(wide[1].second))));
}

// Floods an unarmed directory with more written closes than can be kept, optionally
// letting the queue read the kernel's events in between.
struct OverflowCase {
    const char* title;
    bool drainInBetween;
};

void PrintTo(const OverflowCase& overflowCase, std::ostream* out) { *out << overflowCase.title; }

class CompletionQueueOverflowTest : public CompletionQueueTest,
                                    public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(CompletionQueueOverflowTest, LostChangesGiveOneEmptyCompletion) {
    auto inbox = watch(temp.makeDirectory("inbox"));
    const std::string names[] = {temp.writeFile("inbox/a", ""), temp.writeFile("inbox/b", "")};
    // More than either the kernel's queue or the directory's list keeps; two names alternate
    // so that the kernel cannot merge the events.
    int kernelQueueLength = 0;
    // The value stays 0 if the file cannot be read, so 16384 then sets the count.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kernelQueueLength;
    if (kernelQueueLength > 100000) GTEST_SKIP() << "kernel queue too long to overflow quickly";
    // With a kernel limit of 16384 this makes 17384 writes, never fewer.
    const int writes = std::max(kernelQueueLength, 16384) + 1000;
    for (int index = 0; index < writes; ++index) {
        // Alternating between two names keeps neighbouring events different, so the kernel cannot
        // merge them.
        touchExisting(names[index % 2]);
        // Every 1000 writes a zero-length wait lets the queue read the kernel's events into its
        // own list, so the overflow happens there instead. inbox is unarmed, so the wait must time
        // out.
        if (GetParam().drainInBetween && index % 1000 == 0) {
            EXPECT_EQ(next(0).error, waitTimeout);
        }
    }

    // After the overflow, arming yields one completion for inbox with 0 bytes.
    ASSERT_TRUE(arm(*inbox));
    const Completion lost = next();
    EXPECT_TRUE(lost.ok);
    EXPECT_EQ(lost.key, inbox->key());
    EXPECT_EQ(lost.bytes, 0u);

    // Changes made after the lost-changes completion arrive as ordinary records again.
    ASSERT_TRUE(arm(*inbox));
    temp.writeFile("inbox/after.xml", "x");
    EXPECT_EQ(recordsUntilPost(*inbox), Records({{fileActionAdded, "after.xml"}}));
}

INSTANTIATE_TEST_SUITE_P(Overflow, CompletionQueueOverflowTest,
                         ::testing::Values(OverflowCase{"KernelQueue", false},
                                           OverflowCase{"DirectoryList", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.title); });

TEST_F(CompletionQueueTest, DeletedDirectoryFailsItsNotification) {
    auto armed = watch(temp.makeDirectory("armed"));
    auto unarmed = watch(temp.makeDirectory("unarmed"));
    ASSERT_TRUE(arm(*armed));
    ASSERT_EQ(::rmdir((temp / "armed").c_str()), 0);
    ASSERT_EQ(::rmdir((temp / "unarmed").c_str()), 0);

    // Only the armed directory completes, and it fails with ENOENT. The packet posted next arrives
    // with no completion for the unarmed one before it.
    const Completion failed = next();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.key, armed->key());
    EXPECT_EQ(failed.bytes, 0u);
    EXPECT_EQ(failed.overlapped, &armed->overlapped);
    EXPECT_EQ(failed.error, static_cast<uint32_t>(ENOENT));

    ASSERT_TRUE(queue->post());
    EXPECT_EQ(next().key, 0u);
    // Arming either removed directory fails with ENOENT.
    for (Watched* gone : {armed.get(), unarmed.get()}) {
        setLastError(0);
        EXPECT_FALSE(arm(*gone));
        EXPECT_EQ(lastError(), static_cast<uint32_t>(ENOENT));
    }
}

TEST_F(CompletionQueueTest, OpeningWhatIsNoDirectoryFails) {
    // A missing path and a plain file must fail with different errors.
    const std::pair<std::string, uint32_t> cases[] = {
        {temp / "missing", ENOENT},
        {temp.writeFile("plain.xml", "x"), ENOTDIR},
    };
    for (const auto& openCase : cases) {
        SCOPED_TRACE(openCase.first);
        setLastError(0);
        EXPECT_EQ(queue->openDirectory(openCase.first.c_str()), invalidDirectoryHandle);
        EXPECT_EQ(lastError(), openCase.second);
    }
}

TEST_F(CompletionQueueTest, DirectoryOpenedTwiceNotifiesBothHandles) {
    temp.makeDirectory("inbox");
    auto first = watch(temp / "inbox");
    // The same directory, with a trailing slash, gets a second handle; each handle receives its
    // own copy of the batch.
    auto second = watch(temp / "inbox/");
    ASSERT_TRUE(arm(*first));
    ASSERT_TRUE(arm(*second));
    temp.writeFile("inbox/shared.xml", "x");
    ASSERT_TRUE(queue->post());
    for (Watched* watched : {first.get(), second.get()}) {
        const Completion batch = next();
        ASSERT_TRUE(batch.ok);
        EXPECT_EQ(batch.key, watched->key());
        EXPECT_EQ(parseBatch(watched->buffer, batch.bytes),
                  Records({{fileActionAdded, "shared.xml"}}));
    }
    EXPECT_EQ(next().key, 0u);
}

TEST_F(CompletionQueueTest, FileMovedBetweenWatchedDirectoriesLeavesOneAndEntersTheOther) {
    temp.makeDirectory("from");
    temp.writeFile("from/moving.xml", "x");
    auto from = watch(temp / "from");
    auto to = watch(temp.makeDirectory("to"));
    ASSERT_TRUE(arm(*from));
    ASSERT_TRUE(arm(*to));
    // A move between watched directories is reported as removed in one and added in the other, in
    // that order.
    moveFile(temp / "from/moving.xml", temp / "to/moving.xml");
    ASSERT_TRUE(queue->post());

    const Completion left = next();
    ASSERT_TRUE(left.ok);
    EXPECT_EQ(left.key, from->key());
    EXPECT_EQ(parseBatch(from->buffer, left.bytes), Records({{fileActionRemoved, "moving.xml"}}));
    const Completion entered = next();
    ASSERT_TRUE(entered.ok);
    EXPECT_EQ(entered.key, to->key());
    EXPECT_EQ(parseBatch(to->buffer, entered.bytes), Records({{fileActionAdded, "moving.xml"}}));
    EXPECT_EQ(next().key, 0u);
}

// Lowers the soft limit of open descriptors for its lifetime.
class DescriptorLimit {
public:
    // The lower limit counts as applied only if setrlimit succeeds; the destructor restores the
    // saved limits either way.
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        applied = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    bool lowered() const { return applied; }

private:
    rlimit saved{};
    bool applied = false;
};

// Each bound directory costs a watch, not a descriptor: more directories than the process
// may hold descriptors can be watched. (Removing watched directories is slow in the kernel,
// so the count stays modest; what matters is that it exceeds the limit.)
TEST_F(CompletionQueueTest, MoreDirectoriesThanDescriptorsCanBeWatched) {
    constexpr int directoryCount = 300;
    // The limit is the current count plus 75, well under 300 directories, so watching all of them
    // shows a watch costs no descriptor each.
    const DescriptorLimit limit(openDescriptorCount() + directoryCount / 4);
    ASSERT_TRUE(limit.lowered());
    std::vector<std::unique_ptr<Watched>> watched;
    for (int index = 0; index < directoryCount; ++index) {
        watched.push_back(watch(temp.makeDirectory("d" + std::to_string(index))));
        ASSERT_TRUE(arm(*watched.back()));
    }

    // Writing in the first and the last directory, then posting, checks that both ends of the set
    // still complete in order.
    temp.writeFile("d0/first.xml", "x");
    temp.writeFile("d" + std::to_string(directoryCount - 1) + "/last.xml", "x");
    ASSERT_TRUE(queue->post());
    const Completion first = next();
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.key, watched.front()->key());
    const Completion last = next();
    ASSERT_TRUE(last.ok);
    EXPECT_EQ(last.key, watched.back()->key());
    EXPECT_EQ(parseBatch(watched.back()->buffer, last.bytes),
              Records({{fileActionAdded, "last.xml"}}));
}

}  // namespace
