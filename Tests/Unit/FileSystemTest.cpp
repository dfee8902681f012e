// The file-system facility on real directories: what a listing hands on, what opens,
// and when a file may be deleted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "LastError.h"
#include "TempDirectory.h"

namespace {

// A listening Unix socket bound at a path, kept for the life of the object.
class SocketFile {
public:
    // Creates a Unix stream socket and binds it at the given path, which leaves a socket file in
    // the directory for the listing test to see.
    explicit SocketFile(const std::string& path) {
        descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The value-initialised address has a zeroed sun_path, and copying at most its size minus
        // one keeps the last byte zero, so an over-long path is cut short but stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Only whether bind succeeded is kept, so the test can assert before relying on the socket
        // file being there.
        bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketFile() { close(descriptor); }
    bool isBound() const { return bound; }

private:
    int descriptor = -1;
    bool bound = false;
};

// Runs attempt on another thread and waits a bounded time for it. When it is still
// blocked in a FIFO's open, a writer end is opened to free it, and the test fails.
bool finishesWithoutBlocking(const std::function<bool()>& attempt, const std::string& fifo,
                             bool& result) {
    // std::launch::async forces a separate thread, so an open that blocks stalls only that thread
    // and wait_for can time out after five seconds.
    std::future<bool> outcome = std::async(std::launch::async, attempt);
    if (outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        result = outcome.get();
        return true;
    }
    // Opening the FIFO read-write and non-blocking gives it a writer end without waiting, which
    // lets a reader stuck in open return; this has to come before get, which would otherwise wait
    // for ever.
    const int release = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // The attempt's result is still collected so the thread has finished before its captures go
    // out of scope; the false return is what fails the caller's expectation.
    result = outcome.get();
    close(release);
    return false;
}

class FileSystemTest : public ::testing::Test {
protected:
    // Each test gets its own fresh temporary directory, so names such as fifo or link never meet
    // across tests.
    TempDirectory temp;
};

TEST_F(FileSystemTest, ListsOnlyRegularFiles) {
    temp.writeFile("a.xml", "a");
    temp.writeFile("b.xml", "");
    temp.makeDirectory("folder");
    // Besides two regular files, one of them empty, the directory holds a folder, a link to a
    // regular file, a dangling link, a FIFO and a socket; only the two regular files may be
    // reported, so links are not followed.
    ASSERT_EQ(symlink((temp / "a.xml").c_str(), (temp / "link.xml").c_str()), 0);
    ASSERT_EQ(symlink((temp / "gone").c_str(), (temp / "dangling.xml").c_str()), 0);
    ASSERT_EQ(mkfifo((temp / "fifo.xml").c_str(), 0600), 0);
    const SocketFile socketFile(temp / "socket.xml");
    ASSERT_TRUE(socketFile.isBound());

    // The same listing must give the same names with and without a trailing separator.
    for (const std::string& directory : {temp.path(), temp.path() + "/"}) {
        std::vector<std::string> names;
        ASSERT_TRUE(platform::listRegularFiles(
            directory, [&](const std::string& name) { names.push_back(name); }));
        // Sorted because the order follows the directory and is not fixed.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "b.xml"})) << directory;
    }
}

TEST_F(FileSystemTest, ListingLetsTheCallerDeleteEachFile) {
    for (int number = 0; number < 50; ++number) temp.writeFile(std::to_string(number), "x");
    size_t seen = 0;
    // Each file is deleted from inside the callback, and the count of 50 shows the listing neither
    // skips nor repeats entries while the directory shrinks.
    ASSERT_TRUE(platform::listRegularFiles(temp.path(), [&](const std::string& name) {
        ++seen;
        EXPECT_TRUE(platform::deleteFile(temp / name)) << name;
    }));
    EXPECT_EQ(seen, 50u);
}

TEST_F(FileSystemTest, ListingAMissingDirectoryFails) {
    // Clearing the last error first proves that the ENOENT checked below was set by the failed
    // listing.
    platform::setLastError(0);
    EXPECT_FALSE(platform::listRegularFiles(
        temp / "missing", [](const std::string&) { ADD_FAILURE() << "nothing to list"; }));
    EXPECT_EQ(platform::lastError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(FileSystemTest, ReadsARegularFileAndKnowsItsIdentity) {
    // The length is given explicitly because the text holds a NUL: five letters, CR, LF, 0x1A, NUL
    // and three letters make 12 bytes, all of which must be read back unchanged.
    const std::string content("bytes\r\n\x1A\0end", 12);
    const std::string path = temp.writeFile("data.bin", content);
    platform::ReadableFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    std::string read;
    char buffer[5];
    // A five-byte buffer forces several reads of 5, 5 and 2 bytes before a read of 0 ends the
    // loop.
    for (int64_t count; (count = file.read(buffer, sizeof buffer)) > 0;) read.append(buffer, count);
    EXPECT_EQ(read, content);

    platform::FileIdentity opened;
    platform::FileIdentity named;
    ASSERT_TRUE(file.identity(opened));
    // The identity taken from the open file must equal the one taken from the path, and its size
    // is the 12 bytes written.
    ASSERT_TRUE(platform::regularFileIdentity(path, named));
    EXPECT_EQ(opened, named);
    EXPECT_EQ(opened.size, content.size());

    platform::ReadableFile moved(std::move(file));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(moved.isOpen());
}

TEST_F(FileSystemTest, OpensNothingButARegularFileAndNeverBlocks) {
    const std::string target = temp.writeFile("secret", "not to be read");
    ASSERT_EQ(symlink(target.c_str(), (temp / "link").c_str()), 0);
    const std::string fifo = temp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    temp.makeDirectory("folder");

    struct Refusal {
        std::string name;
        uint32_t error;
    };
    // Each name must be refused with its own error: the link gives ELOOP although its target is a
    // regular file, the FIFO EINVAL, the folder EISDIR and the missing name ENOENT.
    const Refusal refusals[] = {
        {"link", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}, {"missing", ENOENT}};
    for (const Refusal& refusal : refusals) {
        platform::ReadableFile file;
        bool opened = true;
        uint32_t error = 0;  // the last error is the opening thread's own
        // The error is read inside the lambda because it has to be taken on the thread that called
        // open.
        const auto attempt = [&] {
            const bool result = file.open((temp / refusal.name).c_str());
            error = platform::lastError();
            return result;
        };
        // Opening the FIFO for reading with no writer could block, so every attempt runs under the
        // timeout, which can free a stuck open through the same FIFO.
        EXPECT_TRUE(finishesWithoutBlocking(attempt, fifo, opened)) << refusal.name;
        EXPECT_FALSE(opened) << refusal.name;
        EXPECT_FALSE(file.isOpen()) << refusal.name;
        EXPECT_EQ(error, refusal.error) << refusal.name;
    }
    // isRegularFile judges the name itself, so the link is not regular even though its target is.
    EXPECT_FALSE(platform::isRegularFile(temp / "link"));
    EXPECT_FALSE(platform::isRegularFile(fifo));
    EXPECT_TRUE(platform::isRegularFile(target));
}

TEST_F(FileSystemTest, AppendsToARegularFileOnly) {
    const std::string target = temp.writeFile("target", "kept");
    ASSERT_EQ(symlink(target.c_str(), (temp / "link").c_str()), 0);
    const std::string fifo = temp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Appending through the link or to the FIFO must be refused without blocking, and the check
    // below shows the link's target kept its text.
    for (const std::string name : {"link", "fifo"}) {
        platform::AppendableFile file;
        bool opened = true;
        EXPECT_TRUE(
            finishesWithoutBlocking([&] { return file.open((temp / name).c_str()); }, fifo, opened))
            << name;
        EXPECT_FALSE(opened) << name;
    }
    EXPECT_EQ(readWholeFile(target), "kept");

    platform::AppendableFile file;
    // Opening a name that does not exist yet creates the file.
    ASSERT_TRUE(file.open((temp / "new").c_str()));
    ASSERT_TRUE(file.write("one ", 4));
    // Opening the same object again on the same file keeps what was written, so the file ends as
    // "one " followed by "two" with no truncation.
    ASSERT_TRUE(file.open((temp / "new").c_str()));
    ASSERT_TRUE(file.write("two", 3));
    file.close();
    EXPECT_EQ(readWholeFile(temp / "new"), "one two");
}

TEST_F(FileSystemTest, DeletesOnlyTheFileThatWasSent) {
    struct Change {
        const char* description;
        std::function<void(const std::string& path)> apply;
        bool deleted;
        bool remains;
    };
    // Each change runs between taking the identity and asking for deletion, with whether the
    // deletion should happen and whether the path should exist afterwards.
    const Change changes[] = {
        {"unchanged", [](const std::string&) {}, true, false},
        {"rewritten with another size",
         [](const std::string& path) {
             FILE* file = std::fopen(path.c_str(), "a");
             std::fputs(" and more", file);
             std::fclose(file);
         },
         false, true},
        {"replaced by another file",
         [this](const std::string& path) {
             // The rename puts another file with the same content at the path, so the identity is
             // what tells them apart.
             std::rename(temp.writeFile("other", "content").c_str(), path.c_str());
         },
         false, true},
        {"replaced by a link",
         [this](const std::string& path) {
             // The original is moved aside to kept and a link to it takes its name; the link must
             // be neither deleted nor followed.
             const std::string kept = temp / "kept";
             std::rename(path.c_str(), kept.c_str());
             symlink(kept.c_str(), path.c_str());
         },
         false, true},
        {"gone", [](const std::string& path) { unlink(path.c_str()); }, false, false},
    };
    for (const Change& change : changes) {
        // Each round writes sent.xml afresh, and the unlink at the end clears whatever the change
        // left at the path; in the gone case it simply fails.
        const std::string path = temp.writeFile("sent.xml", "content");
        platform::FileIdentity sent;
        ASSERT_TRUE(platform::regularFileIdentity(path, sent));
        change.apply(path);
        EXPECT_EQ(platform::deleteIfUnchanged(path, sent), change.deleted) << change.description;
        EXPECT_EQ(fileExists(path), change.remains) << change.description;
        unlink(path.c_str());
    }
}

TEST_F(FileSystemTest, AnInconsistentIdentityMatchesNothing) {
    const std::string path = temp.writeFile("sent.xml", "content");
    platform::FileIdentity sent;
    ASSERT_TRUE(platform::regularFileIdentity(path, sent));
    // An identity marked inconsistent compares unequal even to itself, so it can never permit a
    // deletion.
    sent.consistent = false;
    EXPECT_NE(sent, sent);
    EXPECT_FALSE(platform::deleteIfUnchanged(path, sent));
    EXPECT_TRUE(fileExists(path));
}

TEST_F(FileSystemTest, TellsAFileStillOpenForWritingFromAFinishedOne) {
    const std::string path = temp.writeFile("order.xml", "<order/>");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    // A descriptor opened only for reading does not count as a writer.
    EXPECT_FALSE(platform::isOpenForWriting(path)) << "a reader is no writer";
    const int writer = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(platform::isOpenForWriting(path));
    close(writer);
    close(reader);
    // Once the writer is closed the file counts as finished, and a missing path is not reported as
    // open for writing.
    EXPECT_FALSE(platform::isOpenForWriting(path));
    EXPECT_FALSE(platform::isOpenForWriting(temp / "missing"));
}

TEST_F(FileSystemTest, KnowsTheExecutableAndTheCurrentDirectory) {
    const std::string executable = platform::executablePath();
    ASSERT_FALSE(executable.empty());
    // The path must be absolute and name a regular file.
    EXPECT_EQ(executable.front(), '/');
    EXPECT_TRUE(platform::isRegularFile(executable));
    char expected[4096];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    // currentDirectory must match what getcwd reports for this process.
    EXPECT_EQ(platform::currentDirectory(), expected);
}

}  // namespace
