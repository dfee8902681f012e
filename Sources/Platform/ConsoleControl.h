#pragma once

#include <cstdint>

// The console's control events: Ctrl+C and Ctrl+Break delivered to a handler while a
// program runs in a console (Win32: SetConsoleCtrlHandler; Linux: SIGINT and SIGQUIT).
// Threads: the handler runs on a thread of the platform's choosing, never on the thread
// that installed it, so it may run while that thread is busy. Ownership: process-wide
// (Default()); an installed handler stays installed until the process ends.
namespace platform {

// Console event codes (Win32 values).
constexpr uint32_t consoleCtrlC = 0;
constexpr uint32_t consoleCtrlBreak = 1;
constexpr uint32_t consoleClose = 2;

// Handles one console event; true when handled, false to leave it to the system's default
// (which ends the process for Ctrl+C and Ctrl+Break).
using ConsoleHandlerFunction = bool (*)(uint32_t event);

class ConsoleControl {
public:
    virtual ~ConsoleControl() = default;

    // The platform's console.
    static ConsoleControl& Default();

    // Routes Ctrl+C and Ctrl+Break to handler from now on, each event one call; other
    // events keep their default. Call it before the program starts other threads. False,
    // with the last error set, when the events cannot be routed.
    virtual bool installHandler(ConsoleHandlerFunction handler) = 0;
};

}  // namespace platform
