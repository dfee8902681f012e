// W32Service's command-line dispatch, its -install and -remove commands against a scripted
// service manager, and the error text of their failure messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "FileSystem.h"
#include "LastError.h"
#include "ScriptedServicePlatform.h"

namespace {

// Wires a RecordingService to a scripted control, event log, console and service manager; dispatch
// runs one command line against all of them.
class ServiceCommandTest : public ::testing::Test {
protected:
    // Runs dispatch with the program name and the given arguments; returns standard output.
    std::string dispatch(const std::vector<std::string>& arguments) {
        // "vantrel" becomes argv[0], which the usage text repeats.
        std::vector<std::string> line{"vantrel"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into line's strings, so line must outlive the dispatch call; data() supplies
        // the writable char* that an argv needs.
        for (std::string& argument : line) argv.push_back(argument.data());
        // A trailing null pointer, as in a real argv.
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        W32Service::dispatch(service, static_cast<int>(line.size()), argv.data());
        return ::testing::internal::GetCapturedStdout();
    }

    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    ScriptedServiceManager manager;
    // The install test expects this dependency string to become {"Tcpip", "Dhcp"}, so the double
    // space must yield no empty entry.
    RecordingService service{scriptedFacilities(control, log, console, &manager), "Tcpip  Dhcp"};
};

// The usage text ends with the two lines printed just before the dispatcher is started.
const char* const usage =
    "vantrel -install          to install the service\n"
    "vantrel -remove           to remove the service\n"
    "vantrel -debug <params>   to run as a console app for debugging\n"
    "\nStartServiceCtrlDispatcher being called.\n"
    "This may take several seconds.  Please wait.\n";

struct SwitchCase {
    std::vector<std::string> arguments;
    const char* mode;  // "install", "remove", "debug" or "usage"
};

class SwitchTest : public ServiceCommandTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, FirstArgumentChoosesTheMode) {
    // A failing dispatcher lets the usage case return at once instead of entering service mode.
    control.dispatcherError = 1063;
    service.initResult = 1;
    const std::string output = dispatch(GetParam().arguments);
    const std::string mode = GetParam().mode;

    EXPECT_EQ(output == usage, mode == "usage") << output;
    // calls[1] is the call after the manager is opened: "create" for install and "openService" for
    // remove.
    EXPECT_EQ(!manager.calls.empty() && manager.calls[1] == "create", mode == "install");
    EXPECT_EQ(!manager.calls.empty() && manager.calls[1] == "openService", mode == "remove");
    EXPECT_EQ(service.debugMode, mode == "debug");
    // Only a started dispatcher writes its failure event.
    EXPECT_EQ(log.events().size(), mode == "usage" ? 1u : 0u);
}

// A switch may start with '-' or '/', and case is ignored. Only the first argument counts, so
// "--install", "-installx" or a switch after another argument fall to usage.
INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchTest,
    ::testing::Values(SwitchCase{{"-install"}, "install"}, SwitchCase{{"/INSTALL"}, "install"},
                      SwitchCase{{"-Install", "-config", "x"}, "install"},
                      SwitchCase{{"/remove"}, "remove"}, SwitchCase{{"-REMOVE"}, "remove"},
                      SwitchCase{{"-DEBUG"}, "debug"}, SwitchCase{{"/debug", "-remove"}, "debug"},
                      SwitchCase{{}, "usage"}, SwitchCase{{"install"}, "usage"},
                      SwitchCase{{"-installx"}, "usage"}, SwitchCase{{"--install"}, "usage"},
                      SwitchCase{{"-"}, "usage"}, SwitchCase{{""}, "usage"},
                      SwitchCase{{"-config", "-install"}, "usage"}));

TEST_F(ServiceCommandTest, InstallRegistersTheOwnExecutableThenCallsOnInstall) {
    EXPECT_EQ(dispatch({"-install"}), "Test Service installed.\n");
    EXPECT_EQ(manager.created.serviceName, "TestSvc");
    EXPECT_EQ(manager.created.displayName, "Test Service");
    // The created service points at the test binary's own path.
    EXPECT_EQ(manager.created.executablePath, platform::executablePath());
    EXPECT_EQ(manager.created.dependencies, (std::vector<std::string>{"Tcpip", "Dhcp"}));
    EXPECT_EQ(service.calls(), std::vector<std::string>{"onInstall"});
    EXPECT_TRUE(log.events().empty());
}

TEST_F(ServiceCommandTest, InstallOfAnExistingServiceSkipsOnInstall) {
    manager.installed = true;
    // Clearing the last error first means the printed code must come from the failed create.
    platform::setLastError(0);
    EXPECT_EQ(dispatch({"-install"}),
              "CreateService failed - " + platform::errorText(1073) + " (0x431)\n");
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(ServiceCommandTest, ManagerThatCannotBeOpenedEndsEitherCommand) {
    manager.openFails = true;
    manager.openError = EACCES;
    const std::string expected =
        "OpenSCManager failed - " + platform::errorText(EACCES) + " (0xd)\n";
    EXPECT_EQ(dispatch({"-install"}), expected);
    EXPECT_EQ(dispatch({"-remove"}), expected);
    // When the manager cannot be opened, neither onInstall nor onRemove runs.
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(ServiceCommandTest, RemoveOfAMissingServicePrintsOpenServiceFailure) {
    EXPECT_EQ(dispatch({"-remove"}),
              "OpenService failed - " + platform::errorText(1060) + " (0x424)\n");
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(ServiceCommandTest, RemoveOfAStoppedServiceOnlyDeletesIt) {
    manager.installed = true;
    EXPECT_EQ(dispatch({"-remove"}), "Test Service removed.\n");
    // A stop control is sent even to a stopped service, and when it fails no status query follows.
    EXPECT_EQ(manager.calls,
              (std::vector<std::string>{"open", "openService", "control", "delete"}));
    EXPECT_EQ(service.calls(), std::vector<std::string>{"onRemove"});
    EXPECT_FALSE(manager.installed);
}

TEST_F(ServiceCommandTest, RemoveOfARunningServiceWaitsWhileItStops) {
    manager.installed = true;
    manager.controlSucceeds = true;
    // Each query returns the next scripted state. Two queries here print two dots, while the
    // single query in the next test prints one.
    manager.queriedStates = {platform::serviceStopPending, platform::serviceStopped};
    EXPECT_EQ(dispatch({"-remove"}),
              "Stopping Test Service..\nTest Service stopped.\nTest Service removed.\n");
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"open", "openService", "control", "query",
                                                       "query", "delete"}));
}

TEST_F(ServiceCommandTest, ServiceThatDoesNotStopIsStillRemoved) {
    manager.installed = true;
    manager.controlSucceeds = true;
    // A single query that reports running ends the wait, and the service is deleted anyway after
    // "failed to stop".
    manager.queriedStates = {platform::serviceRunning};
    EXPECT_EQ(dispatch({"-remove"}),
              "Stopping Test Service.\nTest Service failed to stop.\nTest Service removed.\n");
    EXPECT_EQ(service.calls(), std::vector<std::string>{"onRemove"});
}

TEST_F(ServiceCommandTest, FailedDeletePrintsItsError) {
    manager.installed = true;
    manager.deleteSucceeds = false;
    EXPECT_EQ(dispatch({"-remove"}),
              "DeleteService failed - " + platform::errorText(1072) + " (0x430)\n");
    // onRemove is still recorded when deletion fails.
    EXPECT_EQ(service.calls(), std::vector<std::string>{"onRemove"});
}

// getLastErrorText: the text is taken as ending with CR LF (two characters more than shown),
// and needs 14 characters more than that to be given.
struct ErrorTextCase {
    uint32_t code;
    uint32_t size;
    // Code 0 must give an empty result even with a large buffer.
    bool fits;
};

class ErrorTextTest : public ServiceCommandTest,
                      public ::testing::WithParamInterface<ErrorTextCase> {};

TEST_P(ErrorTextTest, GivesTextAndHexCodeOnlyWhenItFits) {
    const ErrorTextCase& each = GetParam();
    char buffer[256];
    // Filling with 'x' makes any unterminated or untouched output show up in the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    platform::setLastError(each.code);
    const char* result = service.getLastErrorText(buffer, each.size);
    // The buffer is returned in both outcomes; when the text does not fit, it is left empty.
    EXPECT_EQ(result, buffer);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", each.code);
    const std::string expected =
        each.fits ? platform::errorText(each.code) + " (0x" + hex + ")" : std::string();
    EXPECT_EQ(std::string(buffer), expected);
}

// strerror(ENOENT) has 25 characters, so n = 27 and the limit is 41.
INSTANTIATE_TEST_SUITE_P(Sizes, ErrorTextTest,
                         ::testing::Values(ErrorTextCase{ENOENT, 256, true},
                                           ErrorTextCase{ENOENT, 41, true},
                                           ErrorTextCase{ENOENT, 40, false},
                                           ErrorTextCase{EACCES, 256, true},
                                           ErrorTextCase{0, 256, false}));

}  // namespace
