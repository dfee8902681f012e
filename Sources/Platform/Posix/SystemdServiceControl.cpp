// Service mode under systemd: the process counts as started by the service manager when
// systemd gave it a notify socket (NOTIFY_SOCKET, a Type=notify unit). The dispatcher runs
// the service main function on a new thread and turns SIGTERM into the stop control on the
// calling thread; status reports go out as sd_notify messages.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Descriptor.h"
#include "LastError.h"
#include "ServiceControl.h"

namespace platform {
namespace {

bool fail(int systemError) {
    setLastError(static_cast<uint32_t>(systemError));
    return false;
}

// The notify message for one status report.
std::string notifyMessage(const ServiceStatus& status) {
    std::string message;
    const std::string checkPoint = std::to_string(status.dwCheckPoint);
    switch (status.dwCurrentState) {
        case serviceStartPending:
            message = "STATUS=Starting (checkpoint " + checkPoint + ")";
            break;
        case serviceRunning:
            message = "READY=1\nSTATUS=Running";
            break;
        case serviceStopPending:
            message = "STOPPING=1\nSTATUS=Stopping (checkpoint " + checkPoint + ")";
            break;
        case serviceStopped:
            message = "STATUS=Stopped (exit code " + std::to_string(status.dwWin32ExitCode) +
                      ")\nEXIT_STATUS=" + std::to_string(status.dwWin32ExitCode);
            break;
        default:
            message = "STATUS=State " + std::to_string(status.dwCurrentState);
            break;
    }
    const bool pending =
        status.dwCurrentState == serviceStartPending || status.dwCurrentState == serviceStopPending;
    if (pending && status.dwWaitHint > 0) {
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.dwWaitHint} * 1000);
    }
    return message;
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    return signals;
}

class SystemdServiceControl final : public ServiceControl {
public:
    bool startDispatcher(const std::string& serviceName, ServiceMainFunction serviceMain) override {
        const char* notifySocket = std::getenv("NOTIFY_SOCKET");
        if (notifySocket == nullptr || *notifySocket == '\0') return fail(ENOTCONN);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (dispatching) return fail(EALREADY);
        }
        // SIGTERM stays blocked from here on in this thread and in the service thread, which
        // inherits the mask: it is read from the signalfd only. After the service ends the
        // process is about to exit, so a late SIGTERM is left pending.
        const sigset_t signals = stopSignals();
        const int blocked = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        if (blocked != 0) return fail(blocked);
        posix::Descriptor signalReader(::signalfd(-1, &signals, SFD_CLOEXEC));
        if (!signalReader.valid()) return fail(errno);
        posix::Descriptor wakeUp(::eventfd(0, EFD_CLOEXEC));
        if (!wakeUp.valid()) return fail(errno);

        {
            std::lock_guard<std::mutex> guard(lock);
            dispatching = true;
            runningService = serviceName;
            handler = nullptr;
            currentState = 0;
            stopAccepted = false;
            stopRequested = false;
            finished = false;
            wakeDescriptor = wakeUp.get();
        }
        std::vector<std::string> arguments{serviceName};
        std::vector<char*> argv{arguments[0].data(), nullptr};
        std::thread serviceThread;
        try {
            serviceThread = std::thread([this, serviceMain, &argv] {
                serviceMain(1, argv.data());
                std::lock_guard<std::mutex> guard(lock);
                finished = true;
                wake();
            });
        } catch (const std::system_error& error) {
            endDispatch();
            return fail(error.code().value());
        }
        deliverControls(signalReader.get(), wakeUp.get());
        serviceThread.join();
        endDispatch();
        return true;
    }

    ServiceStatusHandle registerHandler(const std::string& serviceName,
                                        ServiceHandlerFunction newHandler) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!dispatching || serviceName != runningService) {
            fail(ESRCH);
            return nullptr;
        }
        handler = newHandler;
        return reinterpret_cast<ServiceStatusHandle>(this);
    }

    bool reportStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
        if (handle != reinterpret_cast<ServiceStatusHandle>(this)) return fail(EINVAL);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!dispatching) return fail(ENOTCONN);
        }
        const int sent = ::sd_notify(0, notifyMessage(status).c_str());
        if (sent < 0) return fail(-sent);
        if (sent == 0) return fail(ENOTCONN);

        std::lock_guard<std::mutex> guard(lock);
        currentState = status.dwCurrentState;
        stopAccepted = (status.dwControlsAccepted & serviceAcceptStop) != 0 &&
                       currentState != serviceStartPending && currentState != serviceStopPending &&
                       currentState != serviceStopped;
        if (stopRequested && stopAccepted) wake();
        return true;
    }

private:
    // Runs on the dispatcher's thread until the service thread has ended: a SIGTERM becomes
    // a stop request, handed to the handler as soon as the reported status accepts it (a
    // SIGTERM during start-up waits for the running state).
    void deliverControls(int signalReader, int wakeReader) {
        for (;;) {
            struct pollfd sources[2] = {{signalReader, POLLIN, 0}, {wakeReader, POLLIN, 0}};
            if (::poll(sources, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (sources[0].revents & POLLIN) {
                struct signalfd_siginfo information;
                if (::read(signalReader, &information, sizeof information) > 0) requestStop();
            }
            if (sources[1].revents & POLLIN) {
                uint64_t count;
                if (::read(wakeReader, &count, sizeof count) < 0 && errno != EAGAIN) return;
            }
            ServiceHandlerFunction deliver = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (finished) return;
                if (stopRequested && stopAccepted && handler != nullptr) {
                    stopRequested = false;
                    deliver = handler;
                }
            }
            if (deliver) deliver(serviceControlStop);
        }
    }

    // A SIGTERM while the service is already stopping or stopped asks for nothing new.
    void requestStop() {
        std::lock_guard<std::mutex> guard(lock);
        if (currentState != serviceStopPending && currentState != serviceStopped) {
            stopRequested = true;
        }
    }

    // Wakes the dispatcher's thread; called with lock held.
    void wake() {
        if (wakeDescriptor < 0) return;
        const uint64_t one = 1;
        while (::write(wakeDescriptor, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void endDispatch() {
        std::lock_guard<std::mutex> guard(lock);
        dispatching = false;
        handler = nullptr;
        wakeDescriptor = -1;
    }

    std::mutex lock;
    bool dispatching = false;
    std::string runningService;
    ServiceHandlerFunction handler = nullptr;
    uint32_t currentState = 0;
    bool stopAccepted = false;
    bool stopRequested = false;
    bool finished = false;
    int wakeDescriptor = -1;
};

}  // namespace

ServiceControl& ServiceControl::Default() {
    static SystemdServiceControl control;
    return control;
}

}  // namespace platform
