#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ServiceStatus.h"

// The administrative side of the service manager: registering a service, finding it,
// asking it to stop, querying its state and deleting it (Win32: OpenSCManagerA,
// CreateServiceA, OpenServiceA, ControlService, QueryServiceStatus, DeleteService,
// CloseServiceHandle; Linux: a systemd unit file and systemctl).
// Threads: one thread uses a manager and the services it opened. Ownership: the caller
// owns what open()/createService()/openService() return; destroying it closes the handle.
namespace platform {

// What a new service is registered with. Every service this system registers runs in its
// own process, starts on demand only, uses normal error control and the system account.
struct ServiceDefinition {
    std::string serviceName;
    std::string displayName;
    // The executable's absolute path. It is started with no arguments; the implementation
    // quotes it as its service manager requires.
    std::string executablePath;
    // Names of the services that must run before this one; empty for none.
    std::vector<std::string> dependencies;
};

// An open service (a service handle).
class InstalledService {
public:
    virtual ~InstalledService() = default;

    // Sends a control code (serviceControlStop) and fills status with the state that
    // followed. False with the last error set, status left as it was, when the service
    // refused it, for example because it is not running.
    virtual bool control(uint32_t controlCode, ServiceStatus& status) = 0;
    // Fills status with the service's current state; false with the last error set, status
    // then left as it was.
    virtual bool queryStatus(ServiceStatus& status) = 0;
    // Deletes the service's registration; false with the last error set.
    virtual bool deleteService() = 0;
};

// A connection to the service manager of the local computer.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Connects with full access (OpenSCManagerA); null with the last error set.
    static std::unique_ptr<ServiceManager> Open();

    // Registers a new service; null with the last error set, for example when a service of
    // that name exists already. Nothing is left registered on failure.
    virtual std::unique_ptr<InstalledService> createService(
        const ServiceDefinition& definition) = 0;
    // Opens an existing service; null with the last error set when there is none.
    virtual std::unique_ptr<InstalledService> openService(const std::string& serviceName) = 0;
};

}  // namespace platform
