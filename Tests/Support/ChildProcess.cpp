/*
 * Runs a program as a child process for tests. The constructor merges the environment and forks;
 * in the child, stdout and stderr are redirected into files in a fresh /tmp directory before
 * execve. Output is read back by rereading those files, and waitForOutput and waitForError hand
 * eventually a predicate that rereads the file until the deadline. waitForExit and running reap
 * the child with non-blocking waitpid and set reaped, which stops later signals and waits. The
 * destructor kills and reaps a child not yet reaped and removes the capture directory.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // Entries without '=' are skipped; the map keeps one value per name.
        if (equals) merged[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
    }
    for (const auto& [name, value] : extra) {
        // A name starting with '-' removes that variable, so {"-HOME", ""} drops HOME; any other
        // name replaces or adds its value.
        if (!name.empty() && name[0] == '-') {
            merged.erase(name.substr(1));
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> result;
    // Built from the map, so the child's environment is sorted by name.
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& extraEnvironment,
                           const std::string& workingDirectory) {
    char pattern[] = "/tmp/vantrel-child-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    captureDirectory = pattern;
    outputPath = captureDirectory + "/stdout";
    errorPath = captureDirectory + "/stderr";

    std::vector<std::string> environment = buildEnvironment(extraEnvironment);
    // argv and envp are built before fork so the child does no allocation between fork and execve;
    // they point into arguments and environment, which outlive the exec call.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    processId = fork();
    if (processId < 0) throw std::runtime_error("fork failed");
    if (processId == 0) {
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A fresh process group: Ctrl+C at the terminal running the tests does not reach it.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        // Clears any signal mask inherited from the test process, since a mask survives execve.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exit codes 126 (chdir failed) and 127 (execve failed) tell these failures apart in
        // waitForExit's status; _exit skips the parent's atexit handlers and stream flushing.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped && processId > 0) {
        // SIGKILL followed by a blocking waitpid leaves no zombie; a child reaped earlier is not
        // touched, so a reused PID is never signalled.
        kill(processId, SIGKILL);
        int status = 0;
        waitpid(processId, &status, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(captureDirectory, ignored);
}

std::string ChildProcess::standardOutput() const { return readFile(outputPath); }

std::string ChildProcess::standardError() const { return readFile(errorPath); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) const {
    return eventually([&] { return standardOutput().find(text) != std::string::npos; }, deadline);
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds deadline) const {
    return eventually([&] { return standardError().find(text) != std::string::npos; }, deadline);
}

int ChildProcess::countInOutput(const std::string& text) const {
    const std::string output = standardOutput();
    int count = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" in "aaa" counts 2.
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        ++count;
    }
    return count;
}

void ChildProcess::sendSignal(int signalNumber) const {
    if (!reaped) kill(processId, signalNumber);
}

bool ChildProcess::waitForExit(int& status, std::chrono::milliseconds deadline) {
    // A wait after reaping returns false and leaves status unchanged.
    if (reaped) return false;
    int raw = 0;
    const bool ended = eventually(
        [&] { return waitpid(processId, &raw, WNOHANG) == processId; }, deadline);
    if (!ended) return false;
    reaped = true;
    // A normal exit gives its exit code, and death by a signal gives 128 plus the signal number,
    // for example 137 for SIGKILL.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

bool ChildProcess::running() {
    if (reaped) return false;
    int raw = 0;
    // Reaping here discards the exit status, so a later waitForExit returns false.
    if (waitpid(processId, &raw, WNOHANG) == processId) {
        reaped = true;
        return false;
    }
    return true;
}

int runToEnd(const std::string& program, const std::vector<std::string>& arguments,
             std::string& output, std::string& error,
             const std::map<std::string, std::string>& extraEnvironment,
             const std::string& workingDirectory, std::chrono::milliseconds deadline) {
    ChildProcess child(program, arguments, extraEnvironment, workingDirectory);
    int status = -1;
    // On time-out status is -1 and the child's destructor kills it; output is read first because
    // the destructor deletes the capture files.
    if (!child.waitForExit(status, deadline)) status = -1;
    output = child.standardOutput();
    error = child.standardError();
    return status;
}
