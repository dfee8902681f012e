// W32Service in service mode and debug mode, driven by a scripted service manager.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ChildProcess.h"
#include "ScriptedServicePlatform.h"

namespace {

using platform::ServiceStatus;

// The fields of one expected report that matter for a state (type and specific code aside).
struct ExpectedReport {
    uint32_t state;
    uint32_t controlsAccepted;
    uint32_t exitCode;
    // Nonzero only in pending reports in the cases below.
    uint32_t checkPoint;
    // 3000 appears only in the first start-pending report of each run.
    uint32_t waitHint;
};

void expectReports(const std::vector<ServiceStatus>& actual,
                   const std::vector<ExpectedReport>& expected) {
    // A failing ASSERT returns from this helper only, skipping the per-field checks but not ending
    // the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Tags each failure with the index of the report being compared.
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(actual[i].dwServiceType, platform::serviceWin32OwnProcess);
        EXPECT_EQ(actual[i].dwCurrentState, expected[i].state);
        EXPECT_EQ(actual[i].dwControlsAccepted, expected[i].controlsAccepted);
        EXPECT_EQ(actual[i].dwWin32ExitCode, expected[i].exitCode);
        EXPECT_EQ(actual[i].dwServiceSpecificExitCode, 0u);
        EXPECT_EQ(actual[i].dwCheckPoint, expected[i].checkPoint);
        EXPECT_EQ(actual[i].dwWaitHint, expected[i].waitHint);
    }
}

std::vector<std::string> eventTexts(const RecordingEventLog& log) {
    std::vector<std::string> texts;
    for (const auto& event : log.events()) texts.push_back(event.text);
    return texts;
}

constexpr uint32_t acceptStop = platform::serviceAcceptStop;
constexpr uint32_t startPending = platform::serviceStartPending;
constexpr uint32_t running = platform::serviceRunning;
constexpr uint32_t stopPending = platform::serviceStopPending;
constexpr uint32_t stopped = platform::serviceStopped;

// A service under a scripted dispatcher, started through dispatch without arguments.
class ServiceModeTest : public ::testing::Test {
protected:
    void dispatch() {
        // Mutable arrays, because argv entries must be char* and not string literals.
        char program[] = "vantrel";
        char* argv[] = {program, nullptr};
        ::testing::internal::CaptureStdout();
        W32Service::dispatch(service, 1, argv);
        output = ::testing::internal::GetCapturedStdout();
    }

    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    // Unlike the install fixture, no service manager is passed.
    RecordingService service{scriptedFacilities(control, log, console)};
    std::string output;
};

TEST_F(ServiceModeTest, CleanStartAndStopReportsEachStateInOrder) {
    control.controls = {{2, platform::serviceControlStop}};
    // Controls are held back until run() has started.
    control.readyForControls = [this] { return service.running(); };
    // checkPoint is a static counter that survives from earlier tests, so expectations are taken
    // relative to its value at the start.
    const uint32_t first = W32Service::checkPoint;
    dispatch();

    expectReports(control.reports(), {{startPending, 0, 0, first, 3000},
                                      {running, acceptStop, 0, 0, 0},
                                      {stopPending, acceptStop, 0, first + 1, 0},
                                      {stopped, acceptStop, 0, 0, 0}});
    // Each pending report takes the current checkpoint and advances it, so two pending reports
    // move it by two.
    EXPECT_EQ(W32Service::checkPoint, first + 2);
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "run", "stop"}));
    // In service mode init receives only the service name, whereas debug mode passes the whole
    // command line.
    EXPECT_EQ(service.initArguments(), std::vector<std::string>{"TestSvc"});
    // init and run on the dispatcher's service thread; stop on the thread that dispatched.
    EXPECT_EQ(service.threadOf("init"), control.serviceThread());
    EXPECT_EQ(service.threadOf("run"), control.serviceThread());
    EXPECT_EQ(service.threadOf("stop"), std::this_thread::get_id());

    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "TestSvc");
    EXPECT_EQ(events[0].type, platform::eventLogInformation);
    EXPECT_EQ(events[0].eventId, 0u);
    // Each delivered control writes this information event; the interrogate test below gets two.
    EXPECT_EQ(events[0].text, "\n\nin serviceCtrl()");
}

TEST_F(ServiceModeTest, FailingInitReportsStoppedWithItsValueThenWithZero) {
    // init's result is reported as an unsigned exit code, so -1 becomes 0xFFFFFFFF in the first
    // stopped report.
    service.initResult = -1;
    const uint32_t first = W32Service::checkPoint;
    dispatch();

    expectReports(control.reports(), {{startPending, 0, 0, first, 3000},
                                      {stopped, acceptStop, 0xFFFFFFFFu, 0, 0},
                                      {stopped, acceptStop, 0, 0, 0}});
    EXPECT_EQ(service.calls(), std::vector<std::string>{"init"});
    EXPECT_TRUE(log.events().empty());
}

TEST_F(ServiceModeTest, FailingStartPendingReportSkipsInitAndRun) {
    // The scripted failure hits the start-pending report with code 6, which the error event
    // repeats verbatim.
    control.failingReports = {{0, 6}};
    const uint32_t first = W32Service::checkPoint;
    dispatch();

    // The failed report is still recorded, and stopped follows without init being called.
    expectReports(control.reports(),
                  {{startPending, 0, 0, first, 3000}, {stopped, acceptStop, 0, 0, 0}});
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(eventTexts(log), std::vector<std::string>{
                                   "\n\nFailure in SetServiceStatus().  GetLastError() reports 6"});
    EXPECT_EQ(log.events()[0].type, platform::eventLogError);
}

TEST_F(ServiceModeTest, InterrogateReportsTheSameStateAgain) {
    control.controls = {{2, platform::serviceControlInterrogate},
                        {3, platform::serviceControlStop}};
    control.readyForControls = [this] { return service.running(); };
    const uint32_t first = W32Service::checkPoint;
    dispatch();

    // Interrogate repeats the running report unchanged and leaves the checkpoint alone.
    expectReports(control.reports(), {{startPending, 0, 0, first, 3000},
                                      {running, acceptStop, 0, 0, 0},
                                      {running, acceptStop, 0, 0, 0},
                                      {stopPending, acceptStop, 0, first + 1, 0},
                                      {stopped, acceptStop, 0, 0, 0}});
    EXPECT_EQ(eventTexts(log),
              (std::vector<std::string>{"\n\nin serviceCtrl()", "\n\nin serviceCtrl()"}));
}

TEST_F(ServiceModeTest, InterrogateWhileStartingTakesTheNextCheckpoint) {
    control.controls = {{1, platform::serviceControlInterrogate},
                        {3, platform::serviceControlStop}};
    // init holds the start until the interrogation has been answered.
    service.duringInit = [this] { eventually([this] { return control.deliveredControls() > 0; }); };
    const uint32_t first = W32Service::checkPoint;
    dispatch();

    // Answering the interrogation during start-pending takes a new checkpoint with a zero wait
    // hint, which pushes stop-pending to first + 2.
    expectReports(control.reports(), {{startPending, 0, 0, first, 3000},
                                      {startPending, 0, 0, first + 1, 0},
                                      {running, acceptStop, 0, 0, 0},
                                      {stopPending, acceptStop, 0, first + 2, 0},
                                      {stopped, acceptStop, 0, 0, 0}});
}

TEST_F(ServiceModeTest, FailingDispatcherWritesItsErrorCodeAsEvent) {
    control.dispatcherError = 1063;
    dispatch();

    // The usage text is printed before the dispatcher is tried, even in service mode.
    EXPECT_EQ(output,
              "vantrel -install          to install the service\n"
              "vantrel -remove           to remove the service\n"
              "vantrel -debug <params>   to run as a console app for debugging\n"
              "\nStartServiceCtrlDispatcher being called.\n"
              "This may take several seconds.  Please wait.\n");
    // When the dispatcher fails, the service main is never entered.
    EXPECT_FALSE(control.serviceMainCalled());
    EXPECT_TRUE(service.calls().empty());
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, platform::eventLogError);
    EXPECT_EQ(events[0].text, "\n\nStartServiceCtrlDispatcher() failed with error code 1063");
}

TEST_F(ServiceModeTest, FailingHandlerRegistrationEndsWithoutReportOrEvent) {
    control.registerError = 1;
    // Registration failure returns before the first status report, so nothing is reported or
    // logged.
    dispatch();

    EXPECT_TRUE(control.serviceMainCalled());
    EXPECT_TRUE(control.reports().empty());
    EXPECT_TRUE(service.calls().empty());
    EXPECT_TRUE(log.events().empty());
}

TEST(W32ServiceDebugTest, RunsOnTheCallingThreadAndStopsOnCtrlC) {
    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    RecordingService service(scriptedFacilities(control, log, console));
    char program[] = "vantrel";
    // Mixed case with a '/' prefix still selects debug mode.
    char mode[] = "/DeBuG";
    char option[] = "-config";
    char* argv[] = {program, mode, option, nullptr};

    // The console's event thread: Ctrl+C once run() has started.
    std::thread consoleThread([&] {
        // Waits until run() is executing, so the handler stops a running service.
        eventually([&] { return service.running(); });
        // The handler must already be installed with the console control by the time run() has
        // started.
        platform::ConsoleHandlerFunction handler = console.handler();
        ASSERT_NE(handler, nullptr);
        // Returns true for Ctrl+C, meaning the event was handled.
        EXPECT_TRUE(handler(platform::consoleCtrlC));
    });
    ::testing::internal::CaptureStdout();
    W32Service::dispatch(service, 3, argv);
    // Joining before reading the capture makes sure the handler's "Stopping" line is included.
    consoleThread.join();
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(output, "Debugging Test Service.\nStopping Test Service.\n");
    EXPECT_TRUE(service.debugMode);
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"init", "run", "stop"}));
    // Debug mode passes the whole argv, including the program name, to init.
    EXPECT_EQ(service.initArguments(), (std::vector<std::string>{"vantrel", "/DeBuG", "-config"}));
    EXPECT_EQ(service.threadOf("run"), std::this_thread::get_id());
    EXPECT_TRUE(control.reports().empty());
    EXPECT_TRUE(log.events().empty());

    // Debug mode writes nothing to the event log and reports nothing.
    service.logEvent(TesselString("quiet"), platform::eventLogError);
    // In debug mode reportStatus succeeds without sending anything.
    EXPECT_TRUE(service.reportStatus(running, 0, 0));
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(control.reports().empty());
}

TEST(W32ServiceDebugTest, FailingInitSkipsRun) {
    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    RecordingService service(scriptedFacilities(control, log, console));
    service.initResult = -1;
    char program[] = "vantrel";
    char mode[] = "-debug";
    char* argv[] = {program, mode, nullptr};

    ::testing::internal::CaptureStdout();
    W32Service::dispatch(service, 2, argv);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Debugging Test Service.\n");
    // No "Stopping" line appears because run and stop never happen.
    EXPECT_EQ(service.calls(), std::vector<std::string>{"init"});
}

TEST(W32ServiceConsoleTest, OnlyCtrlCAndCtrlBreakStopTheService) {
    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    RecordingService service(scriptedFacilities(control, log, console));

    ::testing::internal::CaptureStdout();
    // consoleClose is not handled, so it returns false and leaves the service running; Ctrl+Break
    // and Ctrl+C each print a line and call stop on the static instance.
    EXPECT_FALSE(W32Service::consoleCtrl(platform::consoleClose));
    EXPECT_TRUE(W32Service::consoleCtrl(platform::consoleCtrlBreak));
    EXPECT_TRUE(W32Service::consoleCtrl(platform::consoleCtrlC));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Stopping Test Service.\nStopping Test Service.\n");
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"stop", "stop"}));
}

TEST(W32ServiceInstanceTest, DestroyedInstanceMakesRoomForTheNext) {
    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    {
        RecordingService first(scriptedFacilities(control, log, console));
        // The constructor registers the object as the static instance that consoleCtrl reaches.
        EXPECT_EQ(W32Service::instance, &first);
    }
    // The destructor clears instance, so a later object can register.
    EXPECT_EQ(W32Service::instance, nullptr);
    RecordingService second(scriptedFacilities(control, log, console));
    EXPECT_EQ(W32Service::instance, &second);
    EXPECT_TRUE(log.events().empty());
}

TEST(W32ServiceInstanceDeathTest, SecondInstanceWritesItsEventAndExitsWithZero) {
    // The threadsafe style re-executes the test binary for the death test instead of forking a
    // process that may already have threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // echoToStandardError puts the event on stderr for the regex. Reaching abort would give a
    // nonzero exit and fail, so the second constructor must exit with zero itself.
    EXPECT_EXIT(
        {
            ScriptedServiceControl control;
            RecordingEventLog log;
            log.echoToStandardError = true;
            RecordingConsoleControl console;
            RecordingService first(scriptedFacilities(control, log, console));
            RecordingService second(scriptedFacilities(control, log, console));
            std::fprintf(stderr, "second instance survived\n");
            std::abort();
        },
        ::testing::ExitedWithCode(0),
        "event 1: \n\nUnable to create multiple instances of W32Service in a single application");
}

}  // namespace
