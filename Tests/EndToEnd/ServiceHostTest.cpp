// The service host of the real binary: usage, debug mode with its console events, service
// mode under a notify socket the test owns, and -install/-remove against a unit folder under
// a temporary VANTREL_ROOT.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "ChildProcess.h"
#include "TempDirectory.h"

namespace {

namespace fs = std::filesystem;
// Used both as the program to run and as argv[0], so the usage text below names the binary by this
// same path.
const std::string binary = VANTREL_BINARY;

// Expected output for any argument list without a recognised switch: three usage lines that name
// the binary, a blank line, then two dispatcher lines. Service mode with no arguments prints the
// same text before it starts, as the SIGTERM test checks.
std::string usage() {
    return binary + " -install          to install the service\n" + binary +
           " -remove           to remove the service\n" + binary +
           " -debug <params>   to run as a console app for debugging\n"
           "\nStartServiceCtrlDispatcher being called.\n"
           "This may take several seconds.  Please wait.\n";
}

// The text a failure message gives for an errno value.
std::string errorText(int code) {
    // Renders the code in lower-case hex after the strerror text. On Linux, EEXIST (17) gives
    // "(0x11)", ENOENT (2) gives "(0x2)" and ENOTDIR (20) gives "(0x14)". Sixteen bytes hold the
    // eight hex digits of any int plus the terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string(std::strerror(code)) + " (0x" + hex + ")";
}

// A temporary system root with an empty configuration file beside it.
class ServiceHostTest : public ::testing::Test {
protected:
    // Runs before each test, so every test gets a fresh empty configuration to pass with -config.
    ServiceHostTest() { configuration = temp.writeFile("empty.xml", "<configuration/>"); }

    // run() uses this environment, so -install and -remove write only under the temporary root,
    // never under the real system folders.
    std::map<std::string, std::string> environment() const {
        return {{"VANTREL_ROOT", root()}, {"-NOTIFY_SOCKET", ""}};
    }
    // As systemd starts a Type=notify service: with its notify socket at socketPath.
    std::map<std::string, std::string> serviceEnvironment(const std::string& socketPath) const {
        return {{"VANTREL_ROOT", root()}, {"NOTIFY_SOCKET", socketPath}};
    }
    std::string root() const { return temp / "root"; }
    std::string unitFolder() const { return root() + "/etc/systemd/system"; }
    std::string unitFile() const { return unitFolder() + "/Vantrel.service"; }
    // Where -install stores the configuration. Tests check whether this file exists to see whether
    // an install stored anything.
    std::string storedConfiguration() const {
        return root() +
               "/etc/vantrel/registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/"
               "Vantrel/Parameters/@VantrelConfig";
    }

    // Runs the binary with the arguments after argv[0]; returns its exit status.
    int run(const std::vector<std::string>& arguments, std::string& output) {
        // argv[0] is the binary path, followed by the test's arguments. Standard error is
        // collected but discarded; only standard output is compared.
        std::vector<std::string> line{binary};
        line.insert(line.end(), arguments.begin(), arguments.end());
        std::string error;
        return runToEnd(binary, line, output, error, environment());
    }

    TempDirectory temp;
    std::string configuration;
};

// Each parameter is a full argument list, and none of them matches a switch exactly.
class UsageTest : public ServiceHostTest,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsTheFiveLinesAndExitsWithZero) {
    std::string output;
    EXPECT_EQ(run(GetParam(), output), 0);
    EXPECT_EQ(output, usage());
}

// Covers a missing dash, a trailing suffix, a double dash, and a near-miss switch placed before a
// real one. Every case must produce the usage text and exit status 0.
INSTANTIATE_TEST_SUITE_P(NoSwitch, UsageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"install"},
                                           std::vector<std::string>{"-installx"},
                                           std::vector<std::string>{"--install"},
                                           std::vector<std::string>{"-debugger", "-install"}));

// Pairs a spelling of the debug switch with the signal that acts as the console event.
struct DebugCase {
    const char* mode;
    int signalNumber;
};

class DebugModeTest : public ServiceHostTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugModeTest, ConsoleEventStopsTheServiceCleanly) {
    ChildProcess child(binary, {binary, GetParam().mode, "-config", configuration}, environment());
    ASSERT_TRUE(child.waitForOutput("Debugging Korvane Vantrel.\n"));
    // The first sweep shows that init is done and run has started.
    ASSERT_TRUE(child.waitForOutput("Scanning all directories for sneaky files."))
        << child.standardError();
    // The signal is sent only after the first sweep, so the stop happens while run is active.
    // Exactly one "Stopping" line and exit status 0 are expected.
    child.sendSignal(GetParam().signalNumber);
    EXPECT_TRUE(child.waitForOutput("Stopping Korvane Vantrel.\n"));
    int status = -1;
    ASSERT_TRUE(child.waitForExit(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child.standardOutput().rfind("Debugging Korvane Vantrel.\n", 0), 0u);
    EXPECT_EQ(child.countInOutput("Stopping Korvane Vantrel.\n"), 1);
}

// Shows that the switch matches regardless of case and with a "/" prefix, and that both SIGINT and
// SIGQUIT stop debug mode.
INSTANTIATE_TEST_SUITE_P(Switches, DebugModeTest,
                         ::testing::Values(DebugCase{"-DEBUG", SIGINT}, DebugCase{"/debug", SIGINT},
                                           DebugCase{"-debug", SIGQUIT}));

// The receiving end of the systemd notify protocol: a datagram socket at a path.
class NotifySocket {
public:
    // strncpy copies at most one byte less than sun_path, so the path stays zero-terminated.
    // SOCK_CLOEXEC keeps the descriptor out of the child started afterwards. bound stays false if
    // either socket or bind fails.
    explicit NotifySocket(const std::string& socketPath) : path(socketPath) {
        descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = descriptor >= 0 &&
                ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (descriptor >= 0) ::close(descriptor);
    }
    // Copying is deleted because two copies would close the same descriptor twice.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ready() const { return bound; }

    // Receives messages until one contains text; false at the deadline. All are kept.
    bool waitFor(const std::string& text) {
        // The ten-second deadline applies to each call. The remaining milliseconds are recomputed
        // on every pass, and poll timeouts or recv errors just loop until the deadline passes.
        // Datagrams longer than 4096 bytes are cut to that size.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd source{descriptor, POLLIN, 0};
            if (::poll(&source, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (count < 0) continue;
            messages.emplace_back(buffer, static_cast<size_t>(count));
            if (messages.back().find(text) != std::string::npos) return true;
        }
    }

    // Every datagram received across all waitFor calls, in arrival order. A later waitFor only
    // reads new datagrams but keeps the earlier ones here.
    std::vector<std::string> messages;

private:
    std::string path;
    int descriptor = -1;
    bool bound = false;
};

TEST_F(ServiceHostTest, ServiceModeReportsReadyAndStopsOnSigterm) {
    std::string output;
    // The install stores the configuration that the service start below needs.
    ASSERT_EQ(run({"-install", "-config", configuration}, output), 0);
    ASSERT_EQ(output, "Korvane Vantrel installed.\n");

    NotifySocket notify(temp / "notify");
    ASSERT_TRUE(notify.ready());
    ChildProcess child(binary, {binary}, serviceEnvironment(temp / "notify"));

    ASSERT_TRUE(notify.waitFor("READY=1")) << child.standardError();
    // The first message must extend the start timeout by 3000000 microseconds, that is three
    // seconds, before READY.
    EXPECT_NE(notify.messages.front().find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos)
        << notify.messages.front();
    child.sendSignal(SIGTERM);
    ASSERT_TRUE(notify.waitFor("STATUS=Stopped"));
    const auto& messages = notify.messages;
    // At least four messages are expected: the timeout extension, READY, STOPPING, and a final
    // message with the stop status. The message just before the last one carries STOPPING=1.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_NE(messages[messages.size() - 2].find("STOPPING=1"), std::string::npos);
    EXPECT_NE(messages.back().find("EXIT_STATUS=0"), std::string::npos) << messages.back();
    int status = -1;
    ASSERT_TRUE(child.waitForExit(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child.standardOutput().rfind(usage(), 0), 0u);
}

// Nothing is installed here, so no stored configuration exists and init fails.
TEST_F(ServiceHostTest, ServiceWhoseInitFailsReportsStoppedTwice) {
    NotifySocket notify(temp / "notify");
    ASSERT_TRUE(notify.ready());
    ChildProcess child(binary, {binary}, serviceEnvironment(temp / "notify"));

    // The order matters: the second wait reads only datagrams that arrive after the first match.
    ASSERT_TRUE(notify.waitFor("EXIT_STATUS=4294967295"));
    ASSERT_TRUE(notify.waitFor("EXIT_STATUS=0"));
    int status = -1;
    ASSERT_TRUE(child.waitForExit(status));
    EXPECT_EQ(status, 0);
    for (const std::string& message : notify.messages) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos);
    }
}

// %s receives the canonical binary path, which ExecStart wraps in quotes.
const char* const unitTemplate =
    "[Unit]\n"
    "Description=Korvane Vantrel\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"%s\"\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST_F(ServiceHostTest, InstallAndRemoveManageTheUnitFile) {
    std::string output;
    EXPECT_EQ(run({"-install", "-config", configuration}, output), 0);
    EXPECT_EQ(output, "Korvane Vantrel installed.\n");
    // snprintf cuts the text at 4096 bytes, so a binary path long enough to exceed that would
    // compare against a shortened expectation.
    char expected[4096];
    std::snprintf(expected, sizeof expected, unitTemplate, fs::canonical(binary).string().c_str());
    EXPECT_EQ(readWholeFile(unitFile()), expected);
    EXPECT_TRUE(fileExists(storedConfiguration()));

    // A second install fails and leaves the first unit file as it was, with no leftovers.
    EXPECT_EQ(run({"-install", "-config", configuration}, output), 0);
    EXPECT_EQ(output, "CreateService failed - " + errorText(EEXIST) + "\n");
    EXPECT_EQ(readWholeFile(unitFile()), expected);
    // Only the first unit file remains, so the failed second install left no temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(unitFolder()), fs::directory_iterator()), 1);

    EXPECT_EQ(run({"-remove"}, output), 0);
    EXPECT_EQ(output, "Korvane Vantrel removed.\n");
    EXPECT_FALSE(fileExists(unitFile()));

    // The upper-case "/REMOVE" form is accepted. Because the unit is already gone, it reports
    // OpenService failing with ENOENT.
    EXPECT_EQ(run({"/REMOVE"}, output), 0);
    EXPECT_EQ(output, "OpenService failed - " + errorText(ENOENT) + "\n");
}

TEST_F(ServiceHostTest, UnwritableUnitFolderFailsTheInstallWithoutLeftovers) {
    // A regular file where the unit folder belongs stops the write even for root.
    fs::create_directories(root() + "/etc/systemd");
    // The parent folder is created first so that the regular file can take the unit folder's exact
    // path.
    temp.writeFile("root/etc/systemd/system", "not a folder");
    std::string output;
    EXPECT_EQ(run({"-install", "-config", configuration}, output), 0);
    EXPECT_EQ(output, "CreateService failed - " + errorText(ENOTDIR) + "\n");
    EXPECT_EQ(readWholeFile(unitFolder()), "not a folder");
    // /etc/systemd must still contain only that regular file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(root() + "/etc/systemd"), fs::directory_iterator()),
        1);
    // When the unit write fails, the configuration must not be stored either.
    EXPECT_FALSE(fileExists(storedConfiguration()));
}

}  // namespace
