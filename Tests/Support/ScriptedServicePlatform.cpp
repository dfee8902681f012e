#include "ScriptedServicePlatform.h"

#include <chrono>
#include <cstdio>

#include "ChildProcess.h"
#include "LastError.h"

namespace {

constexpr auto scriptDeadline = std::chrono::seconds(10);

}  // namespace

bool ScriptedServiceControl::startDispatcher(const std::string& serviceName,
                                             platform::ServiceMainFunction serviceMain) {
    // Fails before any thread is started, so serviceMain is never called.
    if (dispatcherError != 0) {
        platform::setLastError(dispatcherError);
        return false;
    }
    std::string argument = serviceName;
    char* argv[] = {argument.data(), nullptr};
    // argument, argv and serviceMain are captured by reference; they outlive the thread because it
    // is joined before this function returns.
    std::thread service([&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            mainStarted = true;
            mainThread = std::this_thread::get_id();
        }
        serviceMain(1, argv);
        std::lock_guard<std::mutex> guard(lock);
        mainFinished = true;
    });
    // Controls go out in script order on this thread. With controls {{2, c}}, c is sent only after
    // two status reports exist and readyForControls, if set, holds.
    for (const ScriptedControl& control : controls) {
        const auto due = [&] {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (mainFinished) return true;
                if (reported.size() < control.afterReports) return false;
            }
            return !readyForControls || readyForControls();
        };
        // A control that is not due within ten seconds abandons it and every later one. A finished
        // main also ends the loop, so controls are never delivered after main returns.
        if (!eventually(due, scriptDeadline)) break;
        platform::ServiceHandlerFunction deliver = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (mainFinished) break;
            // The handler is called outside the lock because reportStatus, which it may call,
            // takes the same non-recursive mutex.
            deliver = handler;
        }
        if (deliver) deliver(control.code);
        std::lock_guard<std::mutex> guard(lock);
        // Counted even when no handler was registered and nothing was delivered.
        ++delivered;
    }
    service.join();
    return true;
}

platform::ServiceStatusHandle ScriptedServiceControl::registerHandler(
    const std::string&, platform::ServiceHandlerFunction newHandler) {
    if (registerError != 0) {
        platform::setLastError(registerError);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock);
    handler = newHandler;
    // This object's address serves as the handle; reportStatus accepts only that value.
    return reinterpret_cast<platform::ServiceStatusHandle>(this);
}

bool ScriptedServiceControl::reportStatus(platform::ServiceStatusHandle handle,
                                          const platform::ServiceStatus& status) {
    std::lock_guard<std::mutex> guard(lock);
    // The report is stored and indexed before any check, so failed attempts still count toward
    // failingReports indices and afterReports thresholds. For example, failingReports {{1, e}}
    // makes the second report fail with e.
    const size_t index = reported.size();
    reported.push_back(status);
    const auto failing = failingReports.find(index);
    // The handle is checked first, so a wrong handle wins over a scripted failure at the same
    // index.
    if (handle != reinterpret_cast<platform::ServiceStatusHandle>(this)) {
        platform::setLastError(6);
        return false;
    }
    if (failing != failingReports.end()) {
        platform::setLastError(failing->second);
        return false;
    }
    return true;
}

std::vector<platform::ServiceStatus> ScriptedServiceControl::reports() const {
    std::lock_guard<std::mutex> guard(lock);
    return reported;
}

size_t ScriptedServiceControl::deliveredControls() const {
    std::lock_guard<std::mutex> guard(lock);
    return delivered;
}

bool ScriptedServiceControl::serviceMainCalled() const {
    std::lock_guard<std::mutex> guard(lock);
    return mainStarted;
}

std::thread::id ScriptedServiceControl::serviceThread() const {
    std::lock_guard<std::mutex> guard(lock);
    return mainThread;
}

void RecordingEventLog::report(const std::string& source, uint16_t type, uint32_t eventId,
                               const std::string& text, const void*, uint32_t) {
    std::lock_guard<std::mutex> guard(lock);
    recorded.push_back(Event{source, type, eventId, text});
    // Flushed at once so the text reaches standard error even if the process ends soon after.
    if (echoToStandardError) {
        std::fprintf(stderr, "event %u: %s\n", type, text.c_str());
        std::fflush(stderr);
    }
}

std::vector<RecordingEventLog::Event> RecordingEventLog::events() const {
    std::lock_guard<std::mutex> guard(lock);
    return recorded;
}

bool RecordingConsoleControl::installHandler(platform::ConsoleHandlerFunction newHandler) {
    std::lock_guard<std::mutex> guard(lock);
    // Replaces any earlier handler; only the last one is kept.
    installed = newHandler;
    return true;
}

platform::ConsoleHandlerFunction RecordingConsoleControl::handler() const {
    std::lock_guard<std::mutex> guard(lock);
    return installed;
}

// An open service of the scripted manager.
class ScriptedInstalledService : public platform::InstalledService {
public:
    explicit ScriptedInstalledService(ScriptedServiceManager& owner) : manager(owner) {}

    // The control code is ignored; on success only dwCurrentState is set, to stateAfterControl.
    bool control(uint32_t, platform::ServiceStatus& status) override {
        manager.calls.push_back("control");
        if (!manager.controlSucceeds) {
            platform::setLastError(1062);
            return false;
        }
        status.dwCurrentState = manager.stateAfterControl;
        return true;
    }

    bool queryStatus(platform::ServiceStatus& status) override {
        manager.calls.push_back("query");
        // queriedStates is consumed in order: with {A, B}, queries return A and then B, and the
        // third fails with queryError.
        if (manager.nextQuery >= manager.queriedStates.size()) {
            platform::setLastError(manager.queryError);
            return false;
        }
        status.dwCurrentState = manager.queriedStates[manager.nextQuery++];
        return true;
    }

    bool deleteService() override {
        manager.calls.push_back("delete");
        if (!manager.deleteSucceeds) {
            platform::setLastError(manager.deleteError);
            return false;
        }
        // Clearing installed lets a later createService succeed and makes openService fail.
        manager.installed = false;
        return true;
    }

private:
    ScriptedServiceManager& manager;
};

// A connection to the scripted manager.
class ScriptedManagerConnection : public platform::ServiceManager {
public:
    explicit ScriptedManagerConnection(ScriptedServiceManager& owner) : manager(owner) {}

    std::unique_ptr<platform::InstalledService> createService(
        const platform::ServiceDefinition& definition) override {
        manager.calls.push_back("create");
        // The manager has a single slot: a second create fails until the service is deleted.
        if (manager.installed) {
            platform::setLastError(1073);
            return nullptr;
        }
        manager.installed = true;
        manager.created = definition;
        return std::make_unique<ScriptedInstalledService>(manager);
    }

    std::unique_ptr<platform::InstalledService> openService(const std::string&) override {
        manager.calls.push_back("openService");
        if (!manager.installed) {
            platform::setLastError(1060);
            return nullptr;
        }
        return std::make_unique<ScriptedInstalledService>(manager);
    }

private:
    ScriptedServiceManager& manager;
};

std::unique_ptr<platform::ServiceManager> ScriptedServiceManager::open() {
    calls.push_back("open");
    if (openFails) {
        platform::setLastError(openError);
        return nullptr;
    }
    return std::make_unique<ScriptedManagerConnection>(*this);
}

RecordingService::RecordingService(const Facilities& standIns, const char* dependencyList)
    : W32Service(TesselString("TestSvc"), TesselString("Test Service"),
                 TesselString(dependencyList), standIns) {}

// The caller must hold lock. A hook called twice keeps only its latest thread.
void RecordingService::record(const std::string& hook) {
    hookCalls.push_back(hook);
    hookThreads[hook] = std::this_thread::get_id();
}

int RecordingService::init(int argc, char** argv) {
    {
        std::lock_guard<std::mutex> guard(lock);
        record("init");
        initArgs.assign(argv, argv + argc);
    }
    // Called after the lock is released, so duringInit may call calls() or running() without
    // deadlocking.
    if (duringInit) duringInit();
    return initResult;
}

int RecordingService::run(int, char**) {
    std::unique_lock<std::mutex> guard(lock);
    record("run");
    runStarted = true;
    // Returns 0 whether stop() arrived or the ten-second deadline passed. The predicate also
    // covers a stop() that came before run().
    stopped.wait_for(guard, scriptDeadline, [&] { return stopCalled; });
    return 0;
}

int RecordingService::stop() {
    std::lock_guard<std::mutex> guard(lock);
    record("stop");
    stopCalled = true;
    stopped.notify_all();
    return 0;
}

void RecordingService::onInstall(int, char**) {
    std::lock_guard<std::mutex> guard(lock);
    record("onInstall");
}

void RecordingService::onRemove(int, char**) {
    std::lock_guard<std::mutex> guard(lock);
    record("onRemove");
}

std::vector<std::string> RecordingService::calls() const {
    std::lock_guard<std::mutex> guard(lock);
    return hookCalls;
}

std::vector<std::string> RecordingService::initArguments() const {
    std::lock_guard<std::mutex> guard(lock);
    return initArgs;
}

std::thread::id RecordingService::threadOf(const std::string& hook) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = hookThreads.find(hook);
    return found == hookThreads.end() ? std::thread::id() : found->second;
}

bool RecordingService::running() const {
    std::lock_guard<std::mutex> guard(lock);
    return runStarted;
}

W32Service::Facilities scriptedFacilities(ScriptedServiceControl& control, RecordingEventLog& log,
                                          RecordingConsoleControl& console,
                                          ScriptedServiceManager* manager) {
    // manager is captured by value, so a null pointer makes every open fail with error code 5.
    W32Service::Facilities facilities{&control, &log, &console, nullptr};
    facilities.openServiceManager = [manager]() -> std::unique_ptr<platform::ServiceManager> {
        if (manager == nullptr) {
            platform::setLastError(5);
            return nullptr;
        }
        return manager->open();
    };
    return facilities;
}
