#pragma once

#include <cstdint>
#include <string>

#include "ServiceStatus.h"

// The running side of the service manager: the dispatcher that turns the process into
// a service, the registration of its control handler and its status reports
// (Win32: StartServiceCtrlDispatcherA, RegisterServiceCtrlHandlerA, SetServiceStatus).
//
// Threads: startDispatcher() is called on the main thread and keeps it: it runs the
// service main function on a new thread and calls the control handler on the main
// thread, one control at a time, until the service main function has returned.
// registerHandler() and reportStatus() are called from the service main thread and from
// the control handler; both may run at the same time.
// Ownership: the object is process-wide (Default()); handles it gives out are not
// closed and stay valid until the process ends.
namespace platform {

// The service's entry point, given its arguments: argv[0] is the service name, then
// any start parameters. The strings belong to the dispatcher.
using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
// Receives one control code (serviceControlStop, serviceControlInterrogate, ...).
using ServiceHandlerFunction = void (*)(uint32_t control);

// Identifies a registered control handler for status reports; null when registration failed.
struct ServiceStatusRegistration;
using ServiceStatusHandle = ServiceStatusRegistration*;

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // The platform's service manager connection of this process.
    static ServiceControl& Default();

    // Connects the process to the service manager as the one service serviceName and
    // blocks until serviceMain has returned; true then. False at once, with the last error
    // set, when the process was not started by the service manager (as from a console).
    virtual bool startDispatcher(const std::string& serviceName,
                                 ServiceMainFunction serviceMain) = 0;

    // Registers the control handler of the running service. Null, with the last error set,
    // when no dispatcher runs this service.
    virtual ServiceStatusHandle registerHandler(const std::string& serviceName,
                                                ServiceHandlerFunction handler) = 0;

    // Reports status to the service manager. Controls the status does not accept are held
    // back until a later report accepts them; the handler is never called from inside this
    // call. False with the last error set on failure.
    virtual bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) = 0;
};

}  // namespace platform
