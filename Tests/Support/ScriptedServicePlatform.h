#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "W32Service.h"

// Scripted stand-ins for the parts of the platform a test cannot drive for real: the service
// manager (both its running and its administrative side), the event log's storage and the
// console. Each records what W32Service did with it.

// The dispatcher side: runs the service main function on a new thread, like the real one,
// and delivers scripted controls on the thread that called startDispatcher.
class ScriptedServiceControl : public platform::ServiceControl {
public:
    // A control delivered once at least afterReports status reports were made.
    struct ScriptedControl {
        size_t afterReports;
        uint32_t code;
    };

    // The script, set before the dispatcher starts.
    uint32_t dispatcherError = 0;               // non-zero: startDispatcher fails with it
    uint32_t registerError = 0;                 // non-zero: registerHandler fails with it
    std::map<size_t, uint32_t> failingReports;  // report index (from 0) -> error code
    std::vector<ScriptedControl> controls;
    // When set, controls also wait until it holds (for example: run() has started).
    std::function<bool()> readyForControls;

    bool startDispatcher(const std::string& serviceName,
                         platform::ServiceMainFunction serviceMain) override;
    platform::ServiceStatusHandle registerHandler(
        const std::string& serviceName, platform::ServiceHandlerFunction handler) override;
    bool reportStatus(platform::ServiceStatusHandle handle,
                      const platform::ServiceStatus& status) override;

    // Every report attempted, failed ones included, in order.
    std::vector<platform::ServiceStatus> reports() const;
    size_t deliveredControls() const;
    bool serviceMainCalled() const;
    std::thread::id serviceThread() const;

private:
    mutable std::mutex lock;
    std::vector<platform::ServiceStatus> reported;
    size_t delivered = 0;
    bool mainStarted = false;
    bool mainFinished = false;
    platform::ServiceHandlerFunction handler = nullptr;
    std::thread::id mainThread;
};

// The event log's storage: keeps every event.
class RecordingEventLog : public platform::EventLog {
public:
    struct Event {
        std::string source;
        uint16_t type;
        uint32_t eventId;
        std::string text;
    };
    // Also writes each event's text to standard error (for tests whose process ends).
    bool echoToStandardError = false;

    void report(const std::string& source, uint16_t type, uint32_t eventId, const std::string& text,
                const void* rawData, uint32_t rawDataSize) override;
    std::vector<Event> events() const;

private:
    mutable std::mutex lock;
    std::vector<Event> recorded;
};

// The console: keeps the handler so a test can raise events itself.
class RecordingConsoleControl : public platform::ConsoleControl {
public:
    bool installHandler(platform::ConsoleHandlerFunction newHandler) override;
    platform::ConsoleHandlerFunction handler() const;

private:
    mutable std::mutex lock;
    platform::ConsoleHandlerFunction installed = nullptr;
};

// The administrative side: one service slot with a scripted state sequence.
class ScriptedServiceManager {
public:
    bool openFails = false;
    uint32_t openError = 5;
    bool installed = false;
    // Result of the stop request, and the states the queries after it return in turn
    // (a query past the end fails with queryError).
    bool controlSucceeds = false;
    uint32_t stateAfterControl = platform::serviceStopPending;
    std::vector<uint32_t> queriedStates;
    uint32_t queryError = 6;
    bool deleteSucceeds = true;
    uint32_t deleteError = 1072;

    // The definition of the last successful createService.
    platform::ServiceDefinition created;
    // The calls made, in order: "open", "create", "openService", "control", "query", "delete".
    std::vector<std::string> calls;

    // A manager connection for W32Service::Facilities::openServiceManager.
    std::unique_ptr<platform::ServiceManager> open();

private:
    size_t nextQuery = 0;
    friend class ScriptedManagerConnection;
    friend class ScriptedInstalledService;
};

// A service for the tests: records each hook call with its thread, and its run() waits until
// stop() was called (bounded by a deadline).
class RecordingService : public W32Service {
public:
    explicit RecordingService(const Facilities& standIns, const char* dependencyList = "");

    int initResult = 0;
    // Runs inside init before it returns (on init's thread).
    std::function<void()> duringInit;

    int init(int argc, char** argv) override;
    int run(int argc, char** argv) override;
    int stop() override;
    void onInstall(int argc, char** argv) override;
    void onRemove(int argc, char** argv) override;

    // The hook calls in order: "init", "run", "stop", "onInstall", "onRemove".
    std::vector<std::string> calls() const;
    std::vector<std::string> initArguments() const;
    std::thread::id threadOf(const std::string& hook) const;
    // True once run() has started.
    bool running() const;

    using W32Service::debugMode;
    using W32Service::status;

private:
    void record(const std::string& hook);

    mutable std::mutex lock;
    std::condition_variable stopped;
    bool stopCalled = false;
    bool runStarted = false;
    std::vector<std::string> hookCalls;
    std::vector<std::string> initArgs;
    std::map<std::string, std::thread::id> hookThreads;
};

// The facilities made of these stand-ins (manager may be null: opening it then fails).
W32Service::Facilities scriptedFacilities(ScriptedServiceControl& control, RecordingEventLog& log,
                                          RecordingConsoleControl& console,
                                          ScriptedServiceManager* manager = nullptr);
