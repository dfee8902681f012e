// Forwarding end to end: the real `vantrel -debug -config <file>` process watching real
// temporary directories and posting to a recording server on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RecordingServer.h"
#include "ForwarderProcess.h"
#include "TempDirectory.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string doneLine = "**************************** Done ****************************\r\n";

// The transaction-log block of one accepted submission, with its CR LF line ends.
std::string acceptedBlock(const std::string& url, const std::string& name,
                          const std::string& encodedName, const std::string& response) {
    return "****************** " + url + " ******************\r\n" + "Source: " + name + "\r\n" +
           "Destination: " + url + "?filename=" + encodedName + "\r\n" + "Response:\r\n" +
           response + "\r\n" + "Successful submission.\r\n" + doneLine;
}

class ForwardingTest : public ::testing::Test {
protected:
    // A directory element watching root/<name> with the given attributes and children.
    std::string directoryElement(const std::string& name, const std::string& attributes = "",
                                 const std::string& children = "") {
        const std::string path = root.makeDirectory(name);
        return "<directory path=\"" + path + "\" " + attributes + ">" + children + "</directory>\n";
    }

    // Writes the configuration and starts vantrel with it; returns once the first sweep
    // has begun.
    std::unique_ptr<ChildProcess> start(const std::string& directories, int sweepSeconds = 0) {
        const std::string configuration =
            root.writeFile("vantrel.xml", configurationDocument(directories, logs, sweepSeconds));
        return startForwarder(configuration, {}, 5s);
    }

    void stop(ChildProcess& child) { stopForwarder(child, 10s); }

    void drop(const std::string& directory, const std::string& name, const std::string& bytes) {
        dropFile(root, directory, name, bytes);
    }

    std::string logOf(const std::string& name) const { return transactionLogsOf(logs, name); }

    bool gone(const std::string& relative) {
        return eventually([&] { return !fileExists(root / relative); }, 5s);
    }

    TempDirectory root;
    const std::string logs = root.makeDirectory("logs");
    RecordingServer server;
};

TEST_F(ForwardingTest, DroppedFileArrivesByteForByteAndIsDeleted) {
    const std::string url = server.url("/in");
    auto vantrel = start(directoryElement("inbox", "url=\"" + url + "\""));
    const std::string bytes = std::string("<order>\r\n  <id>7</id>\r\n</order>\r\n") + '\x1a' +
                              std::string("after the end-of-file byte\n");
    drop("inbox", "order-1.xml", bytes);

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    const ReceivedRequest request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/in?filename=order%2D1%2Exml");
    EXPECT_EQ(request.header("Accept"), "text/*");
    EXPECT_EQ(request.header("Content-type"), "application/xml");
    EXPECT_EQ(request.header("User-Agent"), "Korvane Vantrel");
    EXPECT_EQ(request.body, bytes);
    EXPECT_TRUE(gone("inbox/order-1.xml"));

    const std::string expectedLog = acceptedBlock(url, "order-1.xml", "order%2D1%2Exml", "OK");
    EXPECT_TRUE(eventually([&] { return logOf("order-1.xml") == expectedLog; }, 5s))
        << logOf("order-1.xml");
    EXPECT_TRUE(
        vantrel->waitForOutput("File order-1.xml has been added to directory " + root / "inbox/."));
    EXPECT_TRUE(vantrel->waitForOutput("Sending buffer to " + url + "?filename=order%2D1%2Exml."));
    stop(*vantrel);
}

TEST_F(ForwardingTest, FirstSweepSendsWaitingFilesButNeverSubdirectories) {
    const std::string inbox = directoryElement("inbox", "url=\"" + server.url() + "\"");
    root.writeFile("inbox/early.xml", "<early/>");
    root.makeDirectory("inbox/sub");
    root.writeFile("inbox/sub/nested.xml", "<nested/>");
    auto vantrel = start(inbox, 1);

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_TRUE(gone("inbox/early.xml"));
    // Two more sweeps have passed over the subdirectory.
    ASSERT_TRUE(eventually([&] { return vantrel->countInOutput(sweepLine) >= 3; }, 5s));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().target, "/in?filename=early%2Exml");
    EXPECT_EQ(readWholeFile(root / "inbox/sub/nested.xml"), "<nested/>");
    stop(*vantrel);
}

TEST_F(ForwardingTest, FailingSecondTargetKeepsTheFileForTheNextSweep) {
    server.setHandler([](const ReceivedRequest& request) {
        return request.path == "/missing" ? Reply{404, "not here"} : Reply{};
    });
    auto vantrel = start(directoryElement("inbox", "url=\"" + server.url("/in") + "\"",
                                          "<submit url=\"" + server.url("/missing") + "\"/>"),
                         1);
    drop("inbox", "keep.xml", "<keep/>");

    // Both targets are tried, and again after the next sweep.
    ASSERT_TRUE(server.waitForRequests(4, 5s));
    std::vector<std::string> paths;
    for (const ReceivedRequest& request : server.requests()) paths.push_back(request.path);
    paths.resize(4);
    EXPECT_EQ(paths, (std::vector<std::string>{"/in", "/missing", "/in", "/missing"}));
    EXPECT_TRUE(fileExists(root / "inbox/keep.xml"));
    EXPECT_TRUE(vantrel->waitForError("HTTP Response Code: 404.\n"));
    stop(*vantrel);
    const std::string missing = server.url("/missing");
    const std::string firstHandling =
        acceptedBlock(server.url("/in"), "keep.xml", "keep%2Exml", "OK") + "****************** " +
        missing + " ******************\r\n" + "Source: keep.xml\r\n" + "Destination: " + missing +
        "?filename=keep%2Exml\r\n" + "HTTP Response Code: 404.\r\n" + doneLine;
    EXPECT_EQ(logOf("keep.xml").substr(0, firstHandling.size()), firstHandling);
}

// One target's response check and what becomes of the file.
struct ResponseCheck {
    const char* attributes;
    const char* response;
    bool deleted;
};

const ResponseCheck responseChecks[] = {
    {"", "", true},
    {"on-success=\"OK\"", "all OK", true},
    {"on-success=\"OK\"", "all ok", false},
    {"on-success=\"\"", "", true},
    {"on-error=\"FAILED\"", "FAILED: no", false},
    {"on-error=\"FAILED\"", "fine", true},
    {"on-error=\"\"", "fine", false},
    {"on-success=\"OK\" on-error=\"OK\"", "OK", true},
};

TEST_F(ForwardingTest, ResponseChecksDecideWhetherTheFileIsDeleted) {
    const size_t cases = std::size(responseChecks);
    server.setHandler([](const ReceivedRequest& request) {
        const size_t index = std::stoul(request.path.substr(std::string("/case").size()));
        return Reply{200, responseChecks[index].response};
    });
    std::string directories;
    for (size_t index = 0; index < cases; ++index) {
        const std::string name = "case" + std::to_string(index);
        directories += directoryElement(
            name, "url=\"" + server.url("/" + name) + "\" " + responseChecks[index].attributes);
    }
    auto vantrel = start(directories);
    for (size_t index = 0; index < cases; ++index) {
        drop("case" + std::to_string(index), "file" + std::to_string(index) + ".xml", "<x/>");
    }
    ASSERT_TRUE(server.waitForRequests(cases, 10s));
    stop(*vantrel);  // the batch in progress ends first

    for (size_t index = 0; index < cases; ++index) {
        const ResponseCheck& check = responseChecks[index];
        const std::string file =
            "case" + std::to_string(index) + "/file" + std::to_string(index) + ".xml";
        EXPECT_EQ(!fileExists(root / file), check.deleted)
            << check.attributes << " with response \"" << check.response << "\"";
        const std::string verdict =
            check.deleted ? "Successful submission.\r\n" : "Unsuccessful submission.\r\n";
        EXPECT_NE(logOf("file" + std::to_string(index) + ".xml").find(verdict), std::string::npos)
            << check.attributes;
    }
}

TEST_F(ForwardingTest, UnreachableServerKeepsTheFile) {
    std::string closedUrl;
    {
        RecordingServer closed;
        closedUrl = closed.url("/in");
    }
    auto vantrel = start(directoryElement("inbox", "url=\"" + closedUrl + "\""));
    drop("inbox", "stays.xml", "<stays/>");

    EXPECT_TRUE(vantrel->waitForError("Error in submission: "));
    EXPECT_TRUE(eventually([&] { return logOf("stays.xml").find(doneLine) != std::string::npos; }));
    EXPECT_NE(logOf("stays.xml").find("Error in submission: "), std::string::npos);
    stop(*vantrel);
    EXPECT_EQ(readWholeFile(root / "inbox/stays.xml"), "<stays/>");
}

TEST_F(ForwardingTest, DirectoryWithoutTargetsDeletesTheFileAndLeavesAnEmptyLog) {
    auto vantrel = start(directoryElement("drop"));
    drop("drop", "loose.xml", "<loose/>");
    EXPECT_TRUE(gone("drop/loose.xml"));
    stop(*vantrel);
    const std::vector<fs::directory_entry> written{fs::directory_iterator(logs),
                                                   fs::directory_iterator()};
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(written[0].path().filename().string(),
                         std::regex(R"(\d\d\.\d\d\.\d{4}\.\d\d\.\d\d\.\d\d-loose\.xml\.txt)")));
    EXPECT_EQ(written[0].file_size(), 0u);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ForwardingTest, LinksAndFifosAreNeitherSentNorBlocking) {
    const std::string inbox = directoryElement("inbox", "url=\"" + server.url() + "\"");
    const std::string secret = root.writeFile("secret.txt", "top secret");
    fs::create_symlink(secret, root / "inbox/link.xml");
    ASSERT_EQ(mkfifo((root / "inbox/pipe.xml").c_str(), 0600), 0);
    auto vantrel = start(inbox, 1);

    // Moved in after the start, so notifications name them too.
    fs::create_symlink(secret, root / "staged-link");
    fs::rename(root / "staged-link", root / "inbox/moved-link.xml");
    ASSERT_EQ(mkfifo((root / "staged-pipe").c_str(), 0600), 0);
    fs::rename(root / "staged-pipe", root / "inbox/moved-pipe.xml");
    drop("inbox", "regular.xml", "<regular/>");

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    ASSERT_TRUE(eventually([&] { return vantrel->countInOutput(sweepLine) >= 3; }, 5s));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().target, "/in?filename=regular%2Exml");
    for (const char* kept : {"inbox/link.xml", "inbox/pipe.xml", "inbox/moved-link.xml",
                             "inbox/moved-pipe.xml", "secret.txt"}) {
        EXPECT_TRUE(fileExists(root / kept)) << kept;
    }
    // Not even handled: no arrival line, no transaction log.
    for (const char* skipped : {"link.xml", "pipe.xml"}) {
        EXPECT_EQ(vantrel->standardOutput().find(skipped), std::string::npos) << skipped;
        EXPECT_EQ(logOf(skipped), "") << skipped;
        EXPECT_EQ(logOf(std::string("moved-") + skipped), "") << skipped;
    }
    stop(*vantrel);
}

TEST_F(ForwardingTest, PasswordInTheUrlIsNeverShown) {
    const std::string url =
        "http://vantrel:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/in";
    auto vantrel = start(directoryElement("inbox", "url=\"" + url + "\""));
    drop("inbox", "private.xml", "<private/>");

    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_TRUE(gone("inbox/private.xml"));
    EXPECT_TRUE(
        eventually([&] { return logOf("private.xml").find(doneLine) != std::string::npos; }));
    stop(*vantrel);
    EXPECT_NE(logOf("private.xml").find("vantrel:***@127.0.0.1"), std::string::npos);
    for (const std::string& shown :
         {logOf("private.xml"), vantrel->standardOutput(), vantrel->standardError()}) {
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    }
    EXPECT_EQ(server.requests().front().header("Authorization"), "");
}

TEST_F(ForwardingTest, CtrlCWhileIdleStopsAtOnce) {
    auto vantrel = start(directoryElement("inbox", "url=\"" + server.url() + "\""));
    vantrel->sendSignal(SIGINT);
    int status = -1;
    ASSERT_TRUE(vantrel->waitForExit(status, 3s));
    EXPECT_EQ(status, 0);
    EXPECT_NE(vantrel->standardOutput().find("Stopping Korvane Vantrel."), std::string::npos);
}

TEST_F(ForwardingTest, CtrlCDuringASlowSubmissionLetsItFinish) {
    std::atomic<bool> started{false};
    server.setHandler([&](const ReceivedRequest&) {
        started = true;
        std::this_thread::sleep_for(1500ms);
        return Reply{};
    });
    auto vantrel = start(directoryElement("inbox", "url=\"" + server.url() + "\""));
    drop("inbox", "slow.xml", "<slow/>");
    ASSERT_TRUE(eventually([&] { return started.load(); }, 5s));

    vantrel->sendSignal(SIGINT);
    int status = -1;
    ASSERT_TRUE(vantrel->waitForExit(status, 10s));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(fileExists(root / "inbox/slow.xml"));
    EXPECT_NE(logOf("slow.xml").find("Successful submission.\r\n" + doneLine), std::string::npos);
}

TEST_F(ForwardingTest, BurstOfFilesArrivesWithoutWaitingForASweep) {
    constexpr int burst = 3000;
    auto vantrel = start(directoryElement("inbox", "url=\"" + server.url() + "\""));
    const std::string staging = root.makeDirectory("staging");
    for (int index = 0; index < burst; ++index) {
        root.writeFile("staging/" + std::to_string(index), std::to_string(index));
    }
    for (int index = 0; index < burst; ++index) {
        fs::rename(staging + "/" + std::to_string(index), root / "inbox/" + std::to_string(index));
    }

    ASSERT_TRUE(server.waitForRequests(burst, 30s)) << server.requestCount();
    std::set<std::string> bodies;
    for (const ReceivedRequest& request : server.requests()) bodies.insert(request.body);
    EXPECT_EQ(bodies.size(), static_cast<size_t>(burst));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(root / "inbox"); }, 5s));
    EXPECT_EQ(vantrel->countInOutput(sweepLine), 1);
    stop(*vantrel);
}

TEST_F(ForwardingTest, ChangesLostToAnOverflowAreFoundWithoutWaitingForASweep) {
    // More changes than the kernel's and the queue's lists keep (16384 each by default)
    // pile up while the loop is busy with a slow submission elsewhere.
    constexpr int burst = 17000;
    std::promise<void> burstDone;
    std::shared_future<void> gate = burstDone.get_future().share();
    std::atomic<bool> started{false};
    server.setHandler([&](const ReceivedRequest&) {
        started = true;
        gate.wait_for(20s);
        return Reply{};
    });
    auto vantrel =
        start(directoryElement("slow", "url=\"" + server.url() + "\"") + directoryElement("drop"));
    drop("slow", "blocker.xml", "<blocker/>");
    ASSERT_TRUE(eventually([&] { return started.load(); }, 5s));

    const std::string staging = root.makeDirectory("staging");
    for (int index = 0; index < burst; ++index) {
        root.writeFile("staging/" + std::to_string(index), "");
    }
    for (int index = 0; index < burst; ++index) {
        fs::rename(staging + "/" + std::to_string(index), root / "drop/" + std::to_string(index));
    }
    burstDone.set_value();

    EXPECT_TRUE(eventually([&] { return fs::is_empty(root / "drop"); }, 30s));
    EXPECT_EQ(vantrel->countInOutput(sweepLine), 1);
    stop(*vantrel);
}

}  // namespace
