// The change loop in-process: a ForwarderService on the real completion queue, watching
// real temporary directories, posting to a loopback server; run() on its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <thread>

#include "ChildProcess.h"
#include "ForwarderProcess.h"
#include "ForwarderService.h"
#include "LastError.h"
#include "RecordingServer.h"
#include "TempDirectory.h"
#include "WideNames.h"

namespace {

using namespace std::chrono_literals;
using platform::CompletionKey;
using platform::DirectoryHandle;

// A stream buffer that keeps everything written to it; safe to read while another thread
// writes (it has no put area, so every write reaches the locked overrides).
class LockedCapture final : public std::streambuf {
public:
    std::string text() const {
        std::lock_guard<std::mutex> guard(lock);
        return captured;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> guard(lock);
            captured += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> guard(lock);
        captured.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex lock;
    std::string captured;
};

// Redirects a standard stream into a LockedCapture for the object's lifetime.
class CapturedStream {
public:
    explicit CapturedStream(std::ostream& stream) : redirected(stream) {
        original = stream.rdbuf(&capture);
    }
    ~CapturedStream() { redirected.rdbuf(original); }
    std::string text() const { return capture.text(); }
    int count(const std::string& needle) const {
        const std::string all = text();
        int found = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++found;
        return found;
    }

private:
    std::ostream& redirected;
    std::streambuf* original;
    LockedCapture capture;
};

// Wraps the real completion queue: counts armings per directory and alters chosen
// completions the way an overflowing or failing system would.
class FaultInjectingQueue final : public platform::CompletionQueue {
public:
    // Changes the bytes (and buffer) of a delivered completion.
    using Alteration = std::function<void(WatchedDirectory& directory, uint32_t& bytes)>;

    explicit FaultInjectingQueue(std::unique_ptr<platform::CompletionQueue> wrapped)
        : real(std::move(wrapped)) {}

    DirectoryHandle openDirectory(const char* path) override { return real->openDirectory(path); }
    bool bind(DirectoryHandle directory, CompletionKey key) override {
        return real->bind(directory, key);
    }
    bool arm(DirectoryHandle directory, void* buffer, uint32_t bufferLength,
             uint32_t* bytesReturned, platform::Overlapped* overlapped) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++armed[directory];
            if (deadKey != 0 && directory == deadDirectory) {
                failurePending = true;
                return true;
            }
        }
        return real->arm(directory, buffer, bufferLength, bytesReturned, overlapped);
    }
    bool wait(uint32_t timeoutMilliseconds, uint32_t* bytes, CompletionKey* key,
              platform::Overlapped** overlapped) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (failurePending) {
                failurePending = false;
                *bytes = 0;
                *key = deadKey;
                *overlapped = nullptr;
                platform::setLastError(ENOENT);
                return false;
            }
        }
        const bool delivered = real->wait(timeoutMilliseconds, bytes, key, overlapped);
        if (delivered && *key != 0) {
            Alteration alteration;
            {
                std::lock_guard<std::mutex> guard(lock);
                alteration.swap(nextAlteration);
            }
            if (alteration) alteration(*reinterpret_cast<WatchedDirectory*>(*key), *bytes);
        }
        return delivered;
    }
    bool post() override { return real->post(); }

    void alterNextCompletion(Alteration alteration) {
        std::lock_guard<std::mutex> guard(lock);
        nextAlteration = std::move(alteration);
    }
    // From now on every arming of the directory "succeeds" and fails at once, as a
    // directory that is gone might on a system that accepts the arming.
    void failEveryArming(const WatchedDirectory& directory) {
        std::lock_guard<std::mutex> guard(lock);
        deadDirectory = directory.directoryHandle;
        deadKey = reinterpret_cast<CompletionKey>(&directory);
    }
    int armings(const WatchedDirectory& directory) const {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = armed.find(directory.directoryHandle);
        return found == armed.end() ? 0 : found->second;
    }

private:
    std::unique_ptr<platform::CompletionQueue> real;
    mutable std::mutex lock;
    std::map<DirectoryHandle, int> armed;
    Alteration nextAlteration;
    DirectoryHandle deadDirectory = platform::invalidDirectoryHandle;
    CompletionKey deadKey = 0;
    bool failurePending = false;
};

std::atomic<uint32_t> fakeTicks{0};
uint32_t fakeTickSource() { return fakeTicks.load(); }

// Writes one change record into a directory's buffer; returns its 4-byte aligned size.
uint32_t putRecord(WatchedDirectory& directory, uint32_t offset, uint32_t next, uint32_t action,
                   const std::string& name) {
    const std::u16string wide = platform::toWideName(name);
    const uint32_t nameBytes = static_cast<uint32_t>(wide.size() * sizeof(char16_t));
    const uint32_t header[3] = {next, action, nameBytes};
    std::memcpy(directory.notifyBuffer + offset, header, sizeof header);
    std::memcpy(directory.notifyBuffer + offset + sizeof header, wide.data(), nameBytes);
    return (static_cast<uint32_t>(sizeof header) + nameBytes + 3) & ~3u;
}

// The file name a request carried, from its target "/path?filename=<name>".
std::string sentName(const ReceivedRequest& request) {
    const size_t at = request.target.find("?filename=");
    return at == std::string::npos ? std::string() : request.target.substr(at + 10);
}

std::vector<std::string> sentNames(const RecordingServer& server) {
    std::vector<std::string> names;
    for (const ReceivedRequest& request : server.requests()) names.push_back(sentName(request));
    return names;
}

class ChangeLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto wrapper = std::make_unique<FaultInjectingQueue>(platform::CompletionQueue::Create());
        queue = wrapper.get();
        service.completionPort = std::move(wrapper);
        service.logDirectory = TesselString((root.makeDirectory("logs") + "/").c_str());
        service.sweepPeriod = 60000;
    }

    void TearDown() override {
        if (worker.joinable()) stopAndJoin();
    }

    // A watched directory root/<name>, opened and bound like a configured one, posting to
    // each of urls in turn.
    WatchedDirectory& watch(const std::string& name, const std::vector<std::string>& urls = {}) {
        auto* directory = new WatchedDirectory;
        directory->path = TesselString((root.makeDirectory(name) + "/").c_str());
        directory->errorPath = TesselString("/");
        directory->directoryHandle = queue->openDirectory(directory->path.text());
        EXPECT_NE(directory->directoryHandle, platform::invalidDirectoryHandle);
        EXPECT_TRUE(
            queue->bind(directory->directoryHandle, reinterpret_cast<CompletionKey>(directory)));
        for (const std::string& url : urls) {
            SubmitTarget target;
            target.url = TesselString(url.c_str());
            directory->targets.append(target);
        }
        service.directories.append(directory);
        return *directory;
    }

    // Starts run() on a worker thread and waits for its first sweep.
    void start() {
        worker = std::thread([this] {
            runResult = service.run(0, nullptr);
            finished = true;
        });
        ASSERT_TRUE(eventually([&] { return sweeps() >= 1; }, 5s));
    }

    // Stops run() and joins it; a run() that does not return ends the test program.
    void stopAndJoin() {
        service.stop();
        if (!eventually([&] { return finished.load(); }, 10s)) {
            std::fprintf(stderr, "run() did not return after stop()\n");
            std::abort();
        }
        worker.join();
    }

    int sweeps() const { return output.count(sweepLine); }

    // Drops a file into a watched directory by moving it in from outside.
    void drop(const WatchedDirectory& directory, const std::string& name,
              const std::string& bytes = "<order/>") {
        const std::string staged = root.writeFile("staged-" + name, bytes);
        std::filesystem::rename(staged, std::string(directory.path.text()) + name);
    }

    std::string inside(const WatchedDirectory& directory, const std::string& name) const {
        return std::string(directory.path.text()) + name;
    }

    bool goneSoon(const WatchedDirectory& directory, const std::string& name) {
        return eventually([&] { return !fileExists(inside(directory, name)); }, 5s);
    }

    CapturedStream output{std::cout};
    CapturedStream errors{std::cerr};
    TempDirectory root;
    RecordingServer server;
    ForwarderService service;
    FaultInjectingQueue* queue = nullptr;
    std::thread worker;
    std::atomic<bool> finished{false};
    int runResult = -1;
};

TEST_F(ChangeLoopTest, StopWhileIdleEndsRunPromptly) {
    watch("inbox");
    start();
    EXPECT_EQ(service.stop(), 1);
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 2s));
    stopAndJoin();
    EXPECT_EQ(runResult, 0);
    EXPECT_EQ(sweeps(), 1);
}

TEST_F(ChangeLoopTest, StopTwiceEndsRunOnce) {
    watch("inbox");
    start();
    EXPECT_EQ(service.stop(), 1);
    EXPECT_EQ(service.stop(), 1);
    ASSERT_TRUE(eventually([&] { return finished.load(); }, 2s));
    worker.join();
    EXPECT_EQ(runResult, 0);
}

TEST_F(ChangeLoopTest, StopBeforeRunIsNotLost) {
    // Ctrl+C can arrive while init is still reading the configuration.
    watch("inbox");
    EXPECT_EQ(service.stop(), 0);
    start();
    ASSERT_TRUE(eventually([&] { return finished.load(); }, 2s));
    worker.join();
    EXPECT_EQ(runResult, 0);
}

TEST_F(ChangeLoopTest, SweepKeepsItsPeriodAcrossTheTickWrap) {
    WatchedDirectory& inbox = watch("inbox");
    fakeTicks = 0xFFFFFFFFu - 1000;
    service.setTickSource(fakeTickSource);
    start();
    drop(inbox, "warm-up");  // handled once the first sweep has ended and the loop waits
    ASSERT_TRUE(goneSoon(inbox, "warm-up"));

    // Half a period later, past the wrap: files come by notification, no sweep yet.
    fakeTicks += 30000;
    drop(inbox, "a.xml");
    ASSERT_TRUE(goneSoon(inbox, "a.xml"));
    drop(inbox, "b.xml");  // its handling proves the loop has measured the time again
    ASSERT_TRUE(goneSoon(inbox, "b.xml"));
    EXPECT_EQ(sweeps(), 1);

    // A full period has passed: the next iteration sweeps, once.
    fakeTicks += 30001;
    drop(inbox, "c.xml");
    ASSERT_TRUE(goneSoon(inbox, "c.xml"));
    EXPECT_TRUE(eventually([&] { return sweeps() == 2; }, 5s));
    drop(inbox, "d.xml");
    ASSERT_TRUE(goneSoon(inbox, "d.xml"));
    EXPECT_EQ(sweeps(), 2);
}

TEST_F(ChangeLoopTest, BatchIsHandedOnInRecordOrder) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> firstArrived{false};
    server.setHandler([&](const ReceivedRequest& request) {
        if (sentName(request) == "first") {
            firstArrived = true;
            opened.wait_for(5s);
        }
        return Reply{};
    });
    WatchedDirectory& inbox = watch("inbox", {server.url()});
    start();

    drop(inbox, "first");
    ASSERT_TRUE(eventually([&] { return firstArrived.load(); }, 5s));
    // While the loop is busy these collect into the directory's next batch.
    drop(inbox, "c");
    drop(inbox, "a");
    drop(inbox, "b");
    gate.set_value();

    ASSERT_TRUE(server.waitForRequests(4, 5s));
    EXPECT_EQ(sentNames(server), (std::vector<std::string>{"first", "c", "a", "b"}));
    EXPECT_EQ(sweeps(), 1);
}

TEST_F(ChangeLoopTest, RenameInsideTheDirectoryIsNotHandedOn) {
    server.setReply(Reply{404, "missing"});  // files stay where they are
    WatchedDirectory& inbox = watch("inbox", {server.url()});
    start();

    drop(inbox, "original");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    std::filesystem::rename(inside(inbox, "original"), inside(inbox, "renamed"));
    drop(inbox, "marker");
    ASSERT_TRUE(server.waitForRequests(2, 5s));

    EXPECT_EQ(sentNames(server), (std::vector<std::string>{"original", "marker"}));
    EXPECT_TRUE(fileExists(inside(inbox, "renamed")));
}

TEST_F(ChangeLoopTest, CompletionWithoutRecordsSweepsThatDirectoryAtOnce) {
    WatchedDirectory& inbox = watch("inbox");
    start();
    // A hard link appears without any notification; only a listing finds it.
    const std::string unnoticed = root.writeFile("unnoticed", "x");
    std::filesystem::create_hard_link(unnoticed, inside(inbox, "unnoticed"));

    queue->alterNextCompletion([](WatchedDirectory&, uint32_t& bytes) { bytes = 0; });
    drop(inbox, "trigger");
    EXPECT_TRUE(goneSoon(inbox, "unnoticed"));
    EXPECT_TRUE(goneSoon(inbox, "trigger"));
    EXPECT_EQ(sweeps(), 1);  // only this directory was listed, not a full sweep

    drop(inbox, "after");  // and the directory was armed again
    EXPECT_TRUE(goneSoon(inbox, "after"));
}

// A batch whose chain points past the bytes the completion reported: what lies beyond them
// was not delivered and must not be handed on.
struct TruncatedBatch {
    const char* description;
    uint32_t (*reportedBytes)(uint32_t firstRecordSize, uint32_t secondRecordSize);
    bool secondHandedOn;
};

constexpr uint32_t secondRecordOffset = 2048;

class ChangeLoopBatchBoundsTest : public ChangeLoopTest,
                                  public ::testing::WithParamInterface<TruncatedBatch> {};

TEST_P(ChangeLoopBatchBoundsTest, WalkStopsAtTheReportedBytes) {
    WatchedDirectory& inbox = watch("inbox", {server.url()});
    start();
    // "ghost" is a real regular file that no notification announced.
    const std::string ghost = root.writeFile("ghost", "g");
    std::filesystem::create_hard_link(ghost, inside(inbox, "ghost"));

    const TruncatedBatch batch = GetParam();
    queue->alterNextCompletion([&](WatchedDirectory& directory, uint32_t& bytes) {
        const uint32_t first = putRecord(directory, 0, secondRecordOffset, 1, "first");
        const uint32_t second = putRecord(directory, secondRecordOffset, 0, 1, "ghost");
        bytes = batch.reportedBytes(first, second);
    });
    drop(inbox, "first");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    drop(inbox, "marker");
    ASSERT_TRUE(eventually([&] { return sentNames(server).back() == "marker"; }, 5s));

    const std::vector<std::string> expected =
        batch.secondHandedOn ? std::vector<std::string>{"first", "ghost", "marker"}
                             : std::vector<std::string>{"first", "marker"};
    EXPECT_EQ(sentNames(server), expected) << batch.description;
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ChangeLoopBatchBoundsTest,
    ::testing::Values(
        TruncatedBatch{"both records inside the bytes",
                       [](uint32_t, uint32_t second) { return secondRecordOffset + second; }, true},
        TruncatedBatch{"next record beyond the bytes",
                       [](uint32_t first, uint32_t) { return first; }, false},
        TruncatedBatch{"second name runs past the bytes",
                       [](uint32_t, uint32_t) { return secondRecordOffset + 12 + 2; }, false}));

TEST_F(ChangeLoopTest, FailedArmingAtStartIsReportedAndTheDirectoryStillSwept) {
    auto* unwatched = new WatchedDirectory;
    unwatched->path = TesselString((root.makeDirectory("unwatched") + "/").c_str());
    service.directories.append(unwatched);
    root.writeFile("unwatched/waiting", "w");
    start();

    const std::string message =
        "Unable to monitor directory " + std::string(unwatched->path.text()) + ".\n";
    EXPECT_TRUE(eventually([&] { return errors.text().find(message) == 0; }, 5s)) << errors.text();
    EXPECT_FALSE(fileExists(inside(*unwatched, "waiting")));
}

TEST_F(ChangeLoopTest, DeletedDirectoryDoesNotKeepTheLoopBusy) {
    WatchedDirectory& doomed = watch("doomed");
    WatchedDirectory& inbox = watch("inbox");
    start();
    std::filesystem::remove_all(std::string(doomed.path.text()));

    drop(inbox, "after");
    EXPECT_TRUE(goneSoon(inbox, "after"));
    EXPECT_LE(queue->armings(doomed), 2);
}

TEST_F(ChangeLoopTest, DirectoryFailingOnEveryArmingIsLeftToTheSweep) {
    WatchedDirectory& dead = watch("dead");
    WatchedDirectory& inbox = watch("inbox");
    queue->failEveryArming(dead);
    start();

    drop(inbox, "after");
    EXPECT_TRUE(goneSoon(inbox, "after"));
    EXPECT_EQ(queue->armings(dead), 2);  // the first arming and one retry
}

}  // namespace
