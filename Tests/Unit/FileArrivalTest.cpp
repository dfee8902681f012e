// fileAdded on real directories against a real HTTP server: the transaction log's place,
// name and content, every target tried, and deletion only of what every target accepted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ForwarderService.h"
#include "RecordingServer.h"
#include "TempDirectory.h"
#include "TransactionLog.h"

namespace {

namespace fs = std::filesystem;

const char* const stampFormat = "%m.%d.%Y.%H.%M.%S-";

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The time stamps of every second from first to last, in the log name's format.
std::vector<std::string> stampsBetween(time_t first, time_t last) {
    std::vector<std::string> stamps;
    for (time_t second = first; second <= last; ++second) {
        struct tm local;
        localtime_r(&second, &local);
        char text[64];
        stamps.emplace_back(text, strftime(text, sizeof text, stampFormat, &local));
    }
    return stamps;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Makes a directory the current one for the life of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) {
        hasPrevious = getcwd(previous, sizeof previous) != nullptr;
        isChanged = hasPrevious && chdir(path.c_str()) == 0;
    }
    ~WorkingDirectory() {
        if (isChanged && chdir(previous) != 0) ADD_FAILURE() << "cannot return to " << previous;
    }
    bool changed() const { return isChanged; }

private:
    char previous[4096];
    bool hasPrevious = false;
    bool isChanged = false;
};

class FileArrivalTest : public ::testing::Test {
protected:
    FileArrivalTest() : inbox(temp.makeDirectory("inbox")), logs(temp.makeDirectory("logs")) {
        service.logDirectory = TesselString((logs + "/").c_str());
        directory.path = TesselString((inbox + "/").c_str());
        directory.errorPath = TesselString("/");
    }

    static void addTarget(WatchedDirectory& watched, const std::string& url) {
        SubmitTarget target;
        target.url = TesselString(url.c_str());
        watched.targets.append(target);
    }
    void addTarget(const std::string& url) { addTarget(directory, url); }

    // Runs fileAdded for name and returns what it wrote on standard output.
    std::string handle(const std::string& name, WatchedDirectory& watched) {
        testing::internal::CaptureStdout();
        service.fileAdded(watched, TesselString(name.c_str()));
        return testing::internal::GetCapturedStdout();
    }
    std::string handle(const std::string& name) { return handle(name, directory); }

    TempDirectory temp;
    const std::string inbox;
    const std::string logs;
    RecordingServer server;
    ForwarderService service;
    WatchedDirectory directory;
};

TEST_F(FileArrivalTest, WritesATimeStampedLogWithCarriageReturnLineFeeds) {
    temp.writeFile("inbox/order.xml", "<order/>\n");
    addTarget(server.url());
    const time_t before = time(nullptr);
    const std::string output = handle("order.xml");
    const time_t after = time(nullptr);

    const std::string destination = server.url() + "?filename=order%2Exml";
    EXPECT_EQ(output, "File order.xml has been added to directory " + inbox + "/.\n" +
                          "Sending buffer to " + destination + ".\n");
    EXPECT_FALSE(fileExists(inbox + "/order.xml"));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "<order/>\n");

    const std::vector<std::string> logNames = namesIn(logs);
    ASSERT_EQ(logNames.size(), 1u);
    const std::string& logName = logNames[0];
    EXPECT_TRUE(std::regex_match(
        logName, std::regex(R"(\d\d\.\d\d\.\d{4}\.\d\d\.\d\d\.\d\d-order\.xml\.txt)")))
        << logName;
    const std::vector<std::string> stamps = stampsBetween(before, after);
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), logName.substr(0, 20)), stamps.end())
        << logName;
    EXPECT_EQ(readWholeFile(logs + "/" + logName),
              "****************** " + server.url() +
                  " ******************\r\n"
                  "Source: order.xml\r\n"
                  "Destination: " +
                  destination +
                  "\r\n"
                  "Response:\r\nOK\r\nSuccessful submission.\r\n"
                  "**************************** Done ****************************\r\n");
}

TEST_F(FileArrivalTest, LogsIntoTheDirectorysOwnLogDirectoryWhenOneIsConfigured) {
    const std::string own = temp.makeDirectory("own");
    temp.makeDirectory("d");
    const WorkingDirectory workingDirectory(temp.path());
    ASSERT_TRUE(workingDirectory.changed());

    struct LogChoice {
        std::string errorPath;
        std::string expectedDirectory;
    };
    const LogChoice cases[] = {
        {"", logs},          // not configured
        {"/", logs},         // not configured: a lone separator
        {own + "/", own},    // configured
        {"d/", temp / "d"},  // a one-letter directory, relative to the current one
    };
    addTarget(server.url());
    int number = 0;
    for (const LogChoice& each : cases) {
        const std::string name = "order" + std::to_string(++number) + ".xml";
        temp.writeFile("inbox/" + name, "<order/>");
        directory.errorPath = TesselString(each.errorPath.c_str());
        handle(name);
        for (const std::string& folder : {logs, own, temp / "d"}) {
            size_t logsForName = 0;
            for (const std::string& logName : namesIn(folder)) {
                logsForName += logName.find("-" + name + ".txt") == 19 ? 1 : 0;
            }
            EXPECT_EQ(logsForName, folder == each.expectedDirectory ? 1u : 0u)
                << "errorPath \"" << each.errorPath << "\", folder " << folder;
        }
    }
}

TEST_F(FileArrivalTest, DeletesAFileOfADirectoryWithoutTargets) {
    temp.writeFile("inbox/lonely.xml", "<l/>");
    const std::string output = handle("lonely.xml");

    EXPECT_EQ(output, "File lonely.xml has been added to directory " + inbox + "/.\n");
    EXPECT_FALSE(fileExists(inbox + "/lonely.xml"));
    const std::vector<std::string> logNames = namesIn(logs);
    ASSERT_EQ(logNames.size(), 1u);
    EXPECT_EQ(readWholeFile(logs + "/" + logNames[0]), "");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FileArrivalTest, KeepsALinkInADirectoryWithoutTargets) {
    const std::string outside = temp.writeFile("outside.xml", "<o/>");
    ASSERT_EQ(symlink(outside.c_str(), (inbox + "/link.xml").c_str()), 0);
    handle("link.xml");
    EXPECT_TRUE(fileExists(inbox + "/link.xml"));
    EXPECT_TRUE(fileExists(outside));
}

TEST_F(FileArrivalTest, TriesEveryTargetAndKeepsTheFileWhenOneRefused) {
    server.setHandler([](const ReceivedRequest& request) {
        return request.path == "/b" ? Reply{404, ""} : Reply{};
    });
    addTarget(server.url("/a"));
    addTarget(server.url("/b"));
    addTarget(server.url("/c"));
    temp.writeFile("inbox/multi.xml", "<m/>");
    testing::internal::CaptureStderr();
    handle("multi.xml");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "HTTP Response Code: 404.\n");

    EXPECT_TRUE(fileExists(inbox + "/multi.xml"));
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/a");
    EXPECT_EQ(requests[1].path, "/b");
    EXPECT_EQ(requests[2].path, "/c");
    const std::vector<std::string> logNames = namesIn(logs);
    ASSERT_EQ(logNames.size(), 1u);
    const std::string log = readWholeFile(logs + "/" + logNames[0]);
    EXPECT_EQ(occurrences(log, " Done "), 3u);
    EXPECT_EQ(occurrences(log, "Successful submission.\r\n"), 2u);
    EXPECT_EQ(occurrences(log, "HTTP Response Code: 404.\r\n"), 1u);
}

TEST_F(FileArrivalTest, KeepsAFileThatChangedWhileItWasSubmitted) {
    struct Change {
        std::string description;
        int targets;
        std::function<void(const std::string& path)> apply;
    };
    const Change changes[] = {
        {"rewritten in place", 1,
         [](const std::string& path) {
             FILE* file = std::fopen(path.c_str(), "w");
             std::fputs("<new version/>", file);
             std::fclose(file);
         }},
        {"replaced by another file", 1,
         [this](const std::string& path) {
             std::rename(temp.writeFile("replacement", "<new version/>").c_str(), path.c_str());
         }},
        {"replaced between two targets", 2,
         [this](const std::string& path) {
             std::rename(temp.writeFile("replacement", "<new version/>").c_str(), path.c_str());
         }},
    };
    for (const Change& change : changes) {
        const std::string path = temp.writeFile("inbox/changing.xml", "<old/>");
        bool changed = false;
        server.setHandler([&](const ReceivedRequest&) {
            if (!changed) change.apply(path);
            changed = true;
            return Reply{};
        });
        WatchedDirectory watched;
        watched.path = directory.path;
        watched.errorPath = directory.errorPath;
        for (int count = 0; count < change.targets; ++count) addTarget(watched, server.url());
        const size_t requestsBefore = server.requestCount();
        handle("changing.xml", watched);

        EXPECT_EQ(readWholeFile(path), "<new version/>") << change.description;
        const std::vector<ReceivedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), requestsBefore + change.targets) << change.description;
        EXPECT_EQ(requests[requestsBefore].body, "<old/>") << change.description;
    }
}

TEST_F(FileArrivalTest, StillForwardsWhenTheLogCannotBeWritten) {
    const std::string regularFile = temp.writeFile("plain", "");
    addTarget(server.url());
    int number = 0;
    for (const std::string& logFolder : {temp / "missing/", regularFile + "/"}) {
        service.logDirectory = TesselString(logFolder.c_str());
        const std::string name = "nolog" + std::to_string(++number) + ".xml";
        temp.writeFile("inbox/" + name, "<n/>");
        const std::string output = handle(name);
        EXPECT_NE(output.find("Sending buffer to "), std::string::npos) << logFolder;
        EXPECT_FALSE(fileExists(inbox + "/" + name)) << logFolder;
    }
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_FALSE(fileExists(temp / "missing"));
    EXPECT_EQ(readWholeFile(regularFile), "");
}

TEST_F(FileArrivalTest, ForwardsAFileWhoseLogNameIsTooLong) {
    const std::string name = std::string(246, 'n') + ".xml";
    temp.writeFile("inbox/" + name, "<long/>");
    addTarget(server.url());
    handle(name);

    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/in?filename=" + std::string(246, 'n') + "%2Exml");
    EXPECT_FALSE(fileExists(inbox + "/" + name));
    EXPECT_TRUE(namesIn(logs).empty());
}

class TransactionLogTest : public ::testing::Test {
protected:
    TempDirectory temp;
};

TEST_F(TransactionLogTest, AppendsWithCarriageReturnLineFeeds) {
    const std::string path = temp.writeFile("log.txt", "earlier\r\n");
    std::string expected = "earlier\r\n";
    {
        TransactionLog log(path.c_str());
        ASSERT_TRUE(log.good());
        // More than the stream's buffer, with line feeds at every position of it.
        for (int line = 0; line < 3000; ++line) {
            log << "line " << line << '\n';
            expected += "line " + std::to_string(line) + "\r\n";
        }
        log << "\n\nend";
        expected += "\r\n\r\nend";
    }
    EXPECT_EQ(readWholeFile(path), expected);
}

TEST_F(TransactionLogTest, CreatesAMissingLog) {
    {
        TransactionLog log((temp / "new.txt").c_str());
        log << "one\n";
        log.flush();
        EXPECT_EQ(readWholeFile(temp / "new.txt"), "one\r\n");
    }
}

TEST_F(TransactionLogTest, DropsEverythingWhenTheLogCannotBeOpened) {
    const std::string target = temp.writeFile("target.txt", "untouched");
    ASSERT_EQ(symlink(target.c_str(), (temp / "link.txt").c_str()), 0);
    const std::string paths[] = {temp / "link.txt", temp / "missing/log.txt",
                                 temp / (std::string(300, 'x') + ".txt")};
    for (const std::string& path : paths) {
        TransactionLog log(path.c_str());
        log << "dropped\n";
        log.flush();
        EXPECT_TRUE(log.fail()) << path;
    }
    EXPECT_EQ(readWholeFile(target), "untouched");
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"link.txt", "target.txt"}));
}

}  // namespace
