#include "W32Service.h"

#include <cstdio>
#include <cstdlib>

#include "LastError.h"

W32Service* W32Service::instance = nullptr;
std::atomic<uint32_t> W32Service::checkPoint{1};

namespace {

// True when argument is "-" or "/" followed by word in any letter case.
bool isSwitch(const char* argument, const char* word) {
    if (argument[0] != '-' && argument[0] != '/') return false;
    return TesselStringNoCase(argument + 1).compare(TesselString(word)) == 0;
}

}  // namespace

W32Service::Facilities W32Service::Facilities::system() {
    return Facilities{&platform::ServiceControl::Default(), &platform::EventLog::Default(),
                      &platform::ConsoleControl::Default(), &platform::ServiceManager::Open};
}

W32Service::W32Service(const TesselString& name, const TesselString& display,
                       const TesselString& dependencyList)
    : W32Service(name, display, dependencyList, Facilities::system()) {}

W32Service::W32Service(const TesselString& name, const TesselString& display,
                       const TesselString& dependencyList, const Facilities& platformFacilities)
    : serviceName(name),
      displayName(display),
      dependencies(dependencyList),
      facilities(platformFacilities) {
    if (instance != nullptr) {
        logEvent(TesselString(
                     "Unable to create multiple instances of W32Service in a single application"),
                 platform::eventLogError);
        std::exit(0);
    }
    instance = this;
    exitCode = 0;
}

W32Service::~W32Service() {
    if (instance == this) instance = nullptr;
}

int W32Service::init(int, char**) { return 0; }

void W32Service::onInstall(int, char**) {}

void W32Service::onRemove(int, char**) {}

void W32Service::dispatch(W32Service& service, int argc, char** argv) {
    if (argc > 1) {
        if (isSwitch(argv[1], "install")) {
            service.install(argc, argv);
            return;
        }
        if (isSwitch(argv[1], "remove")) {
            service.remove(argc, argv);
            return;
        }
        if (isSwitch(argv[1], "debug")) {
            service.debugMode = true;
            service.debug(argc, argv);
            return;
        }
    }
    const char* program = argc > 0 ? argv[0] : "";
    std::printf("%s -install          to install the service\n", program);
    std::printf("%s -remove           to remove the service\n", program);
    std::printf("%s -debug <params>   to run as a console app for debugging\n", program);
    std::printf("\nStartServiceCtrlDispatcher being called.\n");
    std::printf("This may take several seconds.  Please wait.\n");
    std::fflush(stdout);

    if (!service.facilities.serviceControl->startDispatcher(service.serviceName.text(),
                                                            &W32Service::serviceMainEntry)) {
        TesselString message;
        message.format("StartServiceCtrlDispatcher() failed with error code %d",
                       static_cast<int>(platform::lastError()));
        service.logEvent(message, platform::eventLogError);
    }
}

void W32Service::serviceMainEntry(uint32_t argc, char** argv) {
    if (instance) instance->serviceMain(static_cast<int>(argc), argv);
}

void W32Service::serviceCtrlEntry(uint32_t control) {
    if (instance) instance->serviceCtrl(control);
}

void W32Service::serviceMain(int argc, char** argv) {
    statusHandle = facilities.serviceControl->registerHandler(serviceName.text(),
                                                              &W32Service::serviceCtrlEntry);
    if (statusHandle == nullptr) return;

    status.dwServiceType = platform::serviceWin32OwnProcess;
    status.dwServiceSpecificExitCode = 0;

    if (reportStatus(platform::serviceStartPending, 0, 3000)) {
        const int initResult = init(argc, argv);
        if (initResult != 0) {
            reportStatus(platform::serviceStopped, static_cast<uint32_t>(initResult), 0);
        } else {
            reportStatus(platform::serviceRunning, 0, 0);
            run(argc, argv);
        }
    }
    if (statusHandle != nullptr) reportStatus(platform::serviceStopped, exitCode, 0);
}

void W32Service::serviceCtrl(uint32_t control) {
    logEvent(TesselString("in serviceCtrl()"), platform::eventLogInformation);
    if (control == platform::serviceControlStop) {
        reportStatus(platform::serviceStopPending, 0, 0);
        stop();
        return;
    }
    uint32_t currentState;
    {
        std::lock_guard<std::mutex> guard(statusLock);
        currentState = status.dwCurrentState;
    }
    reportStatus(currentState, 0, 0);
}

bool W32Service::reportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHint) {
    if (debugMode) return true;
    bool reported;
    {
        std::lock_guard<std::mutex> guard(statusLock);
        status.dwControlsAccepted =
            state == platform::serviceStartPending ? 0 : platform::serviceAcceptStop;
        status.dwCurrentState = state;
        status.dwWin32ExitCode = win32ExitCode;
        status.dwWaitHint = waitHint;
        if (state == platform::serviceRunning || state == platform::serviceStopped) {
            status.dwCheckPoint = 0;
        } else {
            status.dwCheckPoint = checkPoint++;
        }
        reported = facilities.serviceControl->reportStatus(statusHandle, status);
    }
    if (!reported) {
        TesselString message;
        message.format("Failure in SetServiceStatus().  GetLastError() reports %d",
                       static_cast<int>(platform::lastError()));
        logEvent(message, platform::eventLogError);
    }
    return reported;
}

void W32Service::logEvent(const TesselString& message, uint16_t type, uint32_t eventId,
                          const void* rawData, uint32_t rawDataSize) {
    if (debugMode) return;
    const std::string text = std::string("\n\n") + message.text();
    facilities.eventLog->report(serviceName.text(), type, eventId, text, rawData, rawDataSize);
}

void W32Service::debug(int argc, char** argv) {
    std::printf("Debugging %s.\n", displayName.text());
    std::fflush(stdout);
    facilities.consoleControl->installHandler(&W32Service::consoleCtrl);
    if (init(argc, argv) == 0) run(argc, argv);
}

bool W32Service::consoleCtrl(uint32_t event) {
    W32Service* service = instance;
    if (service == nullptr) return false;
    if (event != platform::consoleCtrlC && event != platform::consoleCtrlBreak) return false;
    std::printf("Stopping %s.\n", service->displayName.text());
    std::fflush(stdout);
    service->stop();
    return true;
}

platform::RegistryKey W32Service::openParametersKey() {
    const std::string path =
        std::string("SYSTEM\\CurrentControlSet\\Services\\") + serviceName.text() + "\\Parameters";
    platform::RegistryKey key;
    platform::RegistryKey::open(path, key);
    return key;
}
