#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ConsoleControl.h"
#include "EventLog.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "ServiceManager.h"
#include "ServiceStatus.h"
#include "TesselString.h"

// Base class that turns a console program into a system service: command-line dispatch
// (install, remove, debug, service), the service main function and control handler,
// status reporting, event-log messages and the Parameters registry key. The program
// constructs exactly one subclass object and hands its command line to dispatch().
//
// Threads: in service mode serviceMain (with init and run) runs on a thread of the
// dispatcher and serviceCtrl (with stop) on the main thread; in debug mode init and run
// run on the main thread and consoleCtrl (with stop) on the console's event thread.
class W32Service {
public:
    // The platform facilities the class talks to. system() gives the real ones; tests hand
    // in scripted stand-ins. The objects must outlive the service.
    struct Facilities {
        platform::ServiceControl* serviceControl;
        platform::EventLog* eventLog;
        platform::ConsoleControl* consoleControl;
        std::function<std::unique_ptr<platform::ServiceManager>()> openServiceManager;

        static Facilities system();
    };

    W32Service(const TesselString& serviceName, const TesselString& displayName,
               const TesselString& dependencies);
    W32Service(const TesselString& serviceName, const TesselString& displayName,
               const TesselString& dependencies, const Facilities& facilities);
    virtual ~W32Service();
    W32Service(const W32Service&) = delete;
    W32Service& operator=(const W32Service&) = delete;

    // Hooks, called by this class only.
    virtual int init(int argc, char** argv);
    virtual int run(int argc, char** argv) = 0;
    // Must make run() return; called from another thread while run() executes.
    virtual int stop() = 0;
    virtual void onInstall(int argc, char** argv);
    virtual void onRemove(int argc, char** argv);

    // Chooses the mode from argv[1] and runs it to its end.
    static void dispatch(W32Service& service, int argc, char** argv);

    // The service's life under the dispatcher: register the handler, report start, init,
    // report running, run, report stopped.
    void serviceMain(int argc, char** argv);
    // Handles one control from the service manager: stop, or report the state again.
    void serviceCtrl(uint32_t control);
    // Reports state, exit code and wait hint, with the accepted controls and the checkpoint
    // the state calls for. True when the report went out (always in debug mode).
    bool reportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint);
    // Writes "\n\n" + message to the event log under the service's name (not in debug mode).
    void logEvent(const TesselString& message, uint16_t type, uint32_t eventId = 0,
                  const void* rawData = nullptr, uint32_t rawDataSize = 0);

    // -install: registers the service with the service manager, then calls onInstall.
    void install(int argc, char** argv);
    // -remove: stops the service when it runs, calls onRemove, deletes the service.
    void remove(int argc, char** argv);
    // -debug: runs init and run on this thread, with Ctrl+C and Ctrl+Break calling stop.
    void debug(int argc, char** argv);

    // Handles a console event in debug mode: Ctrl+C and Ctrl+Break stop the service.
    static bool consoleCtrl(uint32_t event);

    // Fills buffer with "<system text> (0x<code>)" for the thread's last error, or with an
    // empty string when there is no text or it does not fit in size characters.
    char* getLastErrorText(char* buffer, uint32_t size);

    // The Parameters key (SYSTEM\CurrentControlSet\Services\<name>\Parameters) opened
    // for reading; a key that is not open when it cannot be had.
    platform::RegistryKey openParametersKey();

    static W32Service* instance;
    // Checkpoint of the next pending-state report; starts at 1, never reset.
    static std::atomic<uint32_t> checkPoint;

protected:
    TesselString serviceName;
    TesselString displayName;
    TesselString dependencies;
    platform::ServiceStatus status;
    platform::ServiceStatusHandle statusHandle = nullptr;
    bool debugMode = false;
    uint32_t exitCode = 0;
    char errorText[256] = {};

private:
    // The platform's entry points; they reach the object through instance.
    static void serviceMainEntry(uint32_t argc, char** argv);
    static void serviceCtrlEntry(uint32_t control);

    Facilities facilities;
    // Serialises status reports made by the service thread and the control thread.
    std::mutex statusLock;
};
