#pragma once

#include <cstdint>

#include "Registry.h"
#include "TesselString.h"

// Base class that turns a console program into a system service: command-line dispatch
// (install, remove, debug, service), the service main function and control handler,
// status reporting, event-log messages and the Parameters registry key. The program
// constructs exactly one subclass object and hands its command line to dispatch().
class W32Service {
public:
    W32Service(const TesselString& serviceName, const TesselString& displayName,
               const TesselString& dependencies);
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

    // The Parameters key (SYSTEM\CurrentControlSet\Services\<name>\Parameters) opened
    // for reading; a key that is not open when it cannot be had.
    platform::RegistryKey openParametersKey();

    static W32Service* instance;

protected:
    TesselString serviceName;
    TesselString displayName;
    TesselString dependencies;
    bool debugMode = false;
    uint32_t exitCode = 0;
    char errorText[256] = {};
};
