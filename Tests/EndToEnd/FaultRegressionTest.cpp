// Faults the fault suite (Tests/Soak) found in the real binary, each kept here as a
// small, fast regression test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ForwarderProcess.h"
#include "RecordingServer.h"
#include "TempDirectory.h"

namespace {

using namespace std::chrono_literals;

// A sweep that meets a file its writer still holds open must not send the part written so
// far and then delete the file under the writer: the rest would be lost.
TEST(FaultRegressionTest, FileHeldOpenByItsWriterIsNeverSentPartially) {
    TempDirectory root;
    RecordingServer server;
    const std::string inbox = root.makeDirectory("inbox");
    const std::string configuration = root.writeFile(
        "vantrel.xml",
        configurationDocument("<d path=\"" + inbox + "\" url=\"" + server.url() + "\"/>",
                              root.makeDirectory("logs"), 1));
    auto vantrel = startForwarder(configuration);

    // Six chunks over three seconds: at least two sweeps meet the open file.
    const std::string chunk(1000, 'c');
    const int writer = open((inbox + "/slow.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(writer, 0);
    for (int written = 0; written < 6; ++written) {
        ASSERT_EQ(write(writer, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        std::this_thread::sleep_for(500ms);
    }
    close(writer);

    ASSERT_TRUE(eventually([&] { return !fileExists(inbox + "/slow.xml"); }, 10s));
    ASSERT_GE(server.requestCount(), 1u);
    for (const ReceivedRequest& request : server.requests()) {
        EXPECT_EQ(request.body.size(), 6 * chunk.size()) << "a partial file was sent";
    }
    stopForwarder(*vantrel, 10s);
}

}  // namespace
