// Console control events as signals: SIGINT is Ctrl+C and SIGQUIT (Ctrl+\) stands for
// Ctrl+Break. Both are blocked and taken with sigwait on a dedicated thread, which calls
// the handler; every other signal keeps its default action.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "ConsoleControl.h"
#include "LastError.h"

namespace platform {
namespace {

sigset_t consoleSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    return signals;
}

class SignalConsoleControl final : public ConsoleControl {
public:
    bool installHandler(ConsoleHandlerFunction newHandler) override {
        std::lock_guard<std::mutex> guard(lock);
        handler = newHandler;
        if (started) return true;
        // Blocked here, before the waiting thread starts, so that thread and every thread
        // the caller starts later inherit the mask and only sigwait receives the signals.
        const sigset_t signals = consoleSignals();
        const int blocked = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        if (blocked != 0) {
            setLastError(static_cast<uint32_t>(blocked));
            return false;
        }
        try {
            // Runs until the process ends; it holds no resources that need releasing.
            std::thread(&SignalConsoleControl::waitForSignals, this).detach();
        } catch (const std::system_error& error) {
            setLastError(static_cast<uint32_t>(error.code().value()));
            return false;
        }
        started = true;
        return true;
    }

private:
    void waitForSignals() {
        const sigset_t signals = consoleSignals();
        for (;;) {
            int signalNumber = 0;
            if (::sigwait(&signals, &signalNumber) != 0) continue;
            ConsoleHandlerFunction current;
            {
                std::lock_guard<std::mutex> guard(lock);
                current = handler;
            }
            const uint32_t event = signalNumber == SIGINT ? consoleCtrlC : consoleCtrlBreak;
            if (current == nullptr || !current(event)) takeDefaultAction(signalNumber);
        }
    }

    // What the signal would have done without a handler: SIGINT and SIGQUIT end the process.
    static void takeDefaultAction(int signalNumber) {
        ::signal(signalNumber, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signalNumber);
    }

    std::mutex lock;
    ConsoleHandlerFunction handler = nullptr;
    bool started = false;
};

}  // namespace

ConsoleControl& ConsoleControl::Default() {
    // Never destroyed: the waiting thread may use it until the very end of the process.
    static SignalConsoleControl* const console = new SignalConsoleControl;
    return *console;
}

}  // namespace platform
