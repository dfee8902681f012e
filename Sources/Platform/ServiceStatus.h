#pragma once

#include <cstdint>

// The status record a service reports to its service manager and reads back when it
// queries one, with the Win32 values of its states, controls and flags, so the service
// host keeps the same bookkeeping on every platform.
namespace platform {

// Seven 32-bit fields, laid out and named as Win32's SERVICE_STATUS.
struct ServiceStatus {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// dwServiceType: a service that runs in its own process.
constexpr uint32_t serviceWin32OwnProcess = 0x10;

// dwCurrentState.
constexpr uint32_t serviceStopped = 1;
constexpr uint32_t serviceStartPending = 2;
constexpr uint32_t serviceStopPending = 3;
constexpr uint32_t serviceRunning = 4;

// dwControlsAccepted: the service takes stop requests.
constexpr uint32_t serviceAcceptStop = 1;

// Control codes delivered to a service's control handler.
constexpr uint32_t serviceControlStop = 1;
constexpr uint32_t serviceControlInterrogate = 4;

}  // namespace platform
