// The service host's console commands -install and -remove, and the error text that
// their failure messages end with.
#include <cstdio>
#include <string>
#include <vector>

#include "Clock.h"
#include "FileSystem.h"
#include "LastError.h"
#include "W32Service.h"

namespace {

// The dependency list as names: the text holds them separated by blanks; empty for none.
std::vector<std::string> dependencyNames(const char* text) {
    std::vector<std::string> names;
    std::string current;
    for (const char* each = text; *each; ++each) {
        if (*each == ' ' || *each == '\t') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += *each;
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

}  // namespace

void W32Service::install(int argc, char** argv) {
    const std::string executable = platform::executablePath();
    if (executable.empty()) {
        std::printf("Unable to install %s - %s\n", displayName.text(),
                    getLastErrorText(errorText, sizeof errorText));
        std::fflush(stdout);
        return;
    }

    std::unique_ptr<platform::ServiceManager> manager = facilities.openServiceManager();
    if (!manager) {
        std::printf("OpenSCManager failed - %s\n", getLastErrorText(errorText, sizeof errorText));
        std::fflush(stdout);
        return;
    }

    platform::ServiceDefinition definition;
    definition.serviceName = serviceName.text();
    definition.displayName = displayName.text();
    definition.executablePath = executable;
    definition.dependencies = dependencyNames(dependencies.text());

    std::unique_ptr<platform::InstalledService> service = manager->createService(definition);
    if (service) {
        onInstall(argc, argv);
        std::printf("%s installed.\n", displayName.text());
    } else {
        std::printf("CreateService failed - %s\n", getLastErrorText(errorText, sizeof errorText));
    }
    std::fflush(stdout);
}

void W32Service::remove(int argc, char** argv) {
    std::unique_ptr<platform::ServiceManager> manager = facilities.openServiceManager();
    if (!manager) {
        std::printf("OpenSCManager failed - %s\n", getLastErrorText(errorText, sizeof errorText));
        std::fflush(stdout);
        return;
    }
    std::unique_ptr<platform::InstalledService> service = manager->openService(serviceName.text());
    if (!service) {
        std::printf("OpenService failed - %s\n", getLastErrorText(errorText, sizeof errorText));
        std::fflush(stdout);
        return;
    }

    if (service->control(platform::serviceControlStop, status)) {
        std::printf("Stopping %s.", displayName.text());
        std::fflush(stdout);
        platform::sleepMilliseconds(1000);
        while (service->queryStatus(status) &&
               status.dwCurrentState == platform::serviceStopPending) {
            std::printf(".");
            std::fflush(stdout);
            platform::sleepMilliseconds(1000);
        }
        if (status.dwCurrentState == platform::serviceStopped) {
            std::printf("\n%s stopped.\n", displayName.text());
        } else {
            std::printf("\n%s failed to stop.\n", displayName.text());
        }
        std::fflush(stdout);
    }

    onRemove(argc, argv);

    if (service->deleteService()) {
        std::printf("%s removed.\n", displayName.text());
    } else {
        std::printf("DeleteService failed - %s\n", getLastErrorText(errorText, sizeof errorText));
    }
    std::fflush(stdout);
}

char* W32Service::getLastErrorText(char* buffer, uint32_t size) {
    const uint32_t code = platform::lastError();
    // The system's message ends with a carriage return and line feed, which count in its
    // length but are not shown.
    const std::string text = platform::errorText(code);
    const size_t length = text.empty() ? 0 : text.size() + 2;
    if (size == 0) return buffer;
    if (length == 0 || size < length + 14) {
        buffer[0] = '\0';
    } else {
        std::snprintf(buffer, size, "%s (0x%x)", text.c_str(), code);
    }
    return buffer;
}
