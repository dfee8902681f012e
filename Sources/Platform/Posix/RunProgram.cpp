/*
 * Runs a program by fork and exec, collects its standard output through a close-on-exec pipe, and
 * then waits for it to end. locateProgram resolves the file before fork, so the child only
 * rearranges descriptors, clears its signal mask and calls execv or _exit. Each failure goes
 * through failWithSystemError, which calls captureSystemError and yields -1.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Descriptor.h"
#include "LastError.h"

namespace platform {
namespace posix {
namespace {

// The file that exec would run for name: name itself when it holds a '/', else the first
// executable match on PATH. Empty with errno set when there is none.
std::string locateProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* searchPath = std::getenv("PATH");
    const std::string folders = searchPath && *searchPath ? searchPath : "/usr/bin:/bin";
    size_t start = 0;
    // The test is <= so that a trailing ':' still yields one last, empty entry.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry means the current folder: "/usr/bin::/bin" also tries "./name".
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // access may have left some other errno behind, so ENOENT is set for the not-found case.
    errno = ENOENT;
    return std::string();
}

int failWithSystemError() {
    captureSystemError();
    return -1;
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, std::string* output) {
    if (arguments.empty()) {
        errno = EINVAL;
        return failWithSystemError();
    }
    // Everything the child needs is prepared before fork: after it only exec-safe calls.
    const std::string program = locateProgram(arguments[0]);
    if (program.empty()) return failWithSystemError();
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    Descriptor nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice.valid()) return failWithSystemError();
    int pipeEnds[2];
    // Both ends close on exec; dup2 gives the child's descriptor 1 a copy without that flag, so
    // only standard output keeps the pipe open.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return failWithSystemError();
    Descriptor readEnd(pipeEnds[0]);
    Descriptor writeEnd(pipeEnds[1]);

    const pid_t child = ::fork();
    if (child < 0) return failWithSystemError();
    if (child == 0) {
        ::dup2(nullDevice.get(), 0);
        ::dup2(writeEnd.get(), 1);
        ::dup2(nullDevice.get(), 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent's copy of the write end must close, or read never sees end of file.
    writeEnd.reset();

    std::string collected;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            collected.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    int waitStatus = 0;
    while (::waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) return failWithSystemError();
    }
    // Output is filled even when the child ended by a signal.
    if (output) *output = collected;
    if (!WIFEXITED(waitStatus)) {
        errno = ECHILD;
        return failWithSystemError();
    }
    return WEXITSTATUS(waitStatus);
}

}  // namespace posix
}  // namespace platform
