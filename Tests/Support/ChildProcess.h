#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// A program started as a child process with its standard output and error captured in
// files, so a test can wait for a line to appear (with a deadline), signal the process
// and collect its exit status. The process is killed if the object goes away first.
class ChildProcess {
public:
    // Starts program with the given arguments (argv[0] is the program itself), the
    // current environment plus extraEnvironment (a value "" with key "-NAME" removes NAME),
    // and workingDirectory ("" keeps the current one).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extraEnvironment = {},
                 const std::string& workingDirectory = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return processId; }
    std::string standardOutput() const;
    std::string standardError() const;

    // Waits until text appears in standard output (or error); false at the deadline.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Counts the occurrences of text in standard output.
    int countInOutput(const std::string& text) const;

    void sendSignal(int signalNumber) const;
    // Waits for the process to end; true with its exit status (or 128 + signal) in status.
    bool waitForExit(int& status, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool running();

private:
    int processId = -1;
    bool reaped = false;
    std::string outputPath;
    std::string errorPath;
    std::string captureDirectory;
};

// Runs a program to its end (bounded by deadline) and returns its exit status, with its
// standard output and error in the two strings.
int runToEnd(const std::string& program, const std::vector<std::string>& arguments,
             std::string& output, std::string& error,
             const std::map<std::string, std::string>& extraEnvironment = {},
             const std::string& workingDirectory = "",
             std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Polls condition every few milliseconds until it holds; false at the deadline.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        struct timespec pause {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}
