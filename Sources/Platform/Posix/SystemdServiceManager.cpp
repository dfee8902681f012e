// Service registration under systemd: a service is the unit file <name>.service in the
// system unit folder (/etc/systemd/system, moved by VANTREL_ROOT). When systemd runs (and no
// VANTREL_ROOT is set) systemctl is driven for reloading, stopping and querying, always by
// exec with an argument vector. The unit is never enabled: it starts only on demand.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "AtomicFile.h"
#include "LastError.h"
#include "RunProgram.h"
#include "ServiceManager.h"
#include "SystemRoot.h"

namespace platform {
namespace {

bool fail(int systemError) {
    setLastError(static_cast<uint32_t>(systemError));
    return false;
}

std::string unitFolder() { return systemRoot() + "/etc/systemd/system"; }

// True when this process may talk to the running systemd: it runs, and the system's
// locations have not been moved elsewhere for a trial.
bool systemdRunning() {
    if (!systemRoot().empty()) return false;
    struct stat status;
    return ::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

bool systemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::vector<std::string> command{"systemctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const int exitStatus = posix::runProgram(command, output);
    if (exitStatus < 0) return false;
    if (exitStatus != 0) return fail(EIO);
    return true;
}

// A name that systemd accepts as a unit name's stem and that stays inside the unit folder.
bool isUnitStem(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (unsigned char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' ||
                             c == '-' || c == '@';
        if (!allowed) return false;
    }
    return true;
}

// A unit setting's value: '%' escaped from specifier expansion; false for a line break.
bool unitValue(const std::string& text, std::string& value) {
    value.clear();
    for (char c : text) {
        if (c == '\n' || c == '\r') return false;
        if (c == '%') value += '%';
        value += c;
    }
    return true;
}

// The executable as ExecStart's quoted first word, with no arguments.
bool quotedCommand(const std::string& path, std::string& command) {
    if (path.empty() || path[0] != '/') return false;
    command = "\"";
    for (char c : path) {
        if (c == '\n' || c == '\r') return false;
        if (c == '\\' || c == '"') command += '\\';
        if (c == '%' || c == '$') command += c;
        command += c;
    }
    command += '"';
    return true;
}

// The unit file of a definition; false with the last error set when a part cannot be written.
bool unitFileText(const ServiceDefinition& definition, std::string& text) {
    std::string description;
    std::string command;
    if (!unitValue(definition.displayName, description) ||
        !quotedCommand(definition.executablePath, command)) {
        return fail(EINVAL);
    }
    std::string dependencies;
    for (const std::string& name : definition.dependencies) {
        if (!isUnitStem(name)) return fail(EINVAL);
        const bool hasSuffix = name.find('.') != std::string::npos;
        dependencies += (dependencies.empty() ? "" : " ") + name + (hasSuffix ? "" : ".service");
    }
    text = "[Unit]\nDescription=" + description + "\n";
    if (!dependencies.empty()) {
        text += "After=" + dependencies + "\nRequires=" + dependencies + "\n";
    }
    text += "\n[Service]\nType=notify\nExecStart=" + command + "\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return true;
}

ServiceStatus statusOfActiveState(const std::string& state, bool& known) {
    ServiceStatus status;
    status.dwServiceType = serviceWin32OwnProcess;
    known = true;
    if (state == "activating") {
        status.dwCurrentState = serviceStartPending;
    } else if (state == "active" || state == "reloading") {
        status.dwCurrentState = serviceRunning;
        status.dwControlsAccepted = serviceAcceptStop;
    } else if (state == "deactivating") {
        status.dwCurrentState = serviceStopPending;
        status.dwControlsAccepted = serviceAcceptStop;
    } else if (state == "inactive" || state == "failed") {
        status.dwCurrentState = serviceStopped;
    } else {
        known = false;
    }
    return status;
}

class SystemdService final : public InstalledService {
public:
    explicit SystemdService(const std::string& serviceName)
        : unit(serviceName + ".service"), unitPath(unitFolder() + "/" + unit) {}

    bool control(uint32_t controlCode, ServiceStatus& status) override {
        if (controlCode != serviceControlStop) return fail(EINVAL);
        if (!systemdRunning()) return fail(ENOTCONN);
        ServiceStatus current;
        if (!queryStatus(current)) return false;
        if (current.dwCurrentState == serviceStopped) return fail(ESRCH);
        if (!systemctl({"stop", "--no-block", unit})) return false;
        if (!queryStatus(status)) status.dwCurrentState = serviceStopPending;
        return true;
    }

    bool queryStatus(ServiceStatus& status) override {
        if (!systemdRunning()) return fail(ENOTCONN);
        std::string output;
        if (!systemctl({"show", "--property=ActiveState", "--value", unit}, &output)) {
            return false;
        }
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
            output.pop_back();
        }
        bool known = false;
        const ServiceStatus queried = statusOfActiveState(output, known);
        if (!known) return fail(EPROTO);
        status = queried;
        return true;
    }

    bool deleteService() override {
        if (::unlink(unitPath.c_str()) != 0) {
            captureSystemError();
            return false;
        }
        if (systemdRunning()) systemctl({"daemon-reload"});
        return true;
    }

private:
    std::string unit;
    std::string unitPath;
};

class SystemdServiceManager final : public ServiceManager {
public:
    std::unique_ptr<InstalledService> createService(const ServiceDefinition& definition) override {
        std::string text;
        if (!isUnitStem(definition.serviceName)) {
            fail(EINVAL);
            return nullptr;
        }
        if (!unitFileText(definition, text)) return nullptr;
        const std::string folder = unitFolder();
        if (!posix::makeDirectories(folder)) return nullptr;
        if (!posix::writeFileAtomically(folder, definition.serviceName + ".service", text, 0644,
                                        false)) {
            return nullptr;
        }
        if (systemdRunning()) systemctl({"daemon-reload"});
        return std::make_unique<SystemdService>(definition.serviceName);
    }

    std::unique_ptr<InstalledService> openService(const std::string& serviceName) override {
        if (!isUnitStem(serviceName)) {
            fail(EINVAL);
            return nullptr;
        }
        struct stat status;
        const std::string path = unitFolder() + "/" + serviceName + ".service";
        if (::lstat(path.c_str(), &status) != 0) {
            captureSystemError();
            return nullptr;
        }
        if (!S_ISREG(status.st_mode)) {
            fail(ENOENT);
            return nullptr;
        }
        return std::make_unique<SystemdService>(serviceName);
    }
};

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::Open() {
    return std::make_unique<SystemdServiceManager>();
}

}  // namespace platform
