/*
 * Builds the configuration XML for the vantrel binary, launches the binary in debug mode under a
 * ChildProcess, and drives it from gtest. Starting waits for sweepLine on standard output, and
 * stopping sends SIGINT and expects exit status 0. dropFile stages bytes in the temporary root and
 * then renames them into a watched directory. transactionLogsOf gathers the per-file logs the
 * binary writes by matching their time-stamped names.
 */
#include "ForwarderProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <vector>

const std::string sweepLine = "Scanning all directories for sneaky files.";

std::string configurationDocument(const std::string& directories, const std::string& logFolder,
                                  int sweepSeconds) {
    // directories is pasted in verbatim as the inner elements of vantrel-path, and logFolder goes
    // into an attribute unescaped, so both must already be valid XML text.
    std::string xml = "<configuration>\n<vantrel-path>\n" + directories +
                      "</vantrel-path>\n<vantrel-logfile path=\"" + logFolder + "\"/>\n";
    // With sweepSeconds 30 this adds <vantrel-timeout seconds="30"/>; zero or a negative value
    // leaves the element out.
    if (sweepSeconds > 0) {
        xml += "<vantrel-timeout seconds=\"" + std::to_string(sweepSeconds) + "\"/>\n";
    }
    return xml + "</configuration>\n";
}

std::unique_ptr<ChildProcess> launchForwarder(
    const std::string& configurationPath, const std::map<std::string, std::string>& environment) {
    return std::make_unique<ChildProcess>(
        VANTREL_BINARY,
        std::vector<std::string>{VANTREL_BINARY, "-debug", "-config", configurationPath},
        environment);
}

std::unique_ptr<ChildProcess> startForwarder(const std::string& configurationPath,
                                             const std::map<std::string, std::string>& environment,
                                             std::chrono::milliseconds deadline) {
    auto child = launchForwarder(configurationPath, environment);
    // EXPECT rather than ASSERT, so the child is still returned when the sweep line never appears,
    // and its destructor still kills it.
    EXPECT_TRUE(child->waitForOutput(sweepLine, deadline)) << child->standardError();
    return child;
}

void stopForwarder(ChildProcess& child, std::chrono::milliseconds deadline) {
    child.sendSignal(SIGINT);
    int status = -1;
    // On timeout, ASSERT_TRUE returns from this void function and skips the status check.
    ASSERT_TRUE(child.waitForExit(status, deadline)) << "vantrel did not stop";
    EXPECT_EQ(status, 0) << child.standardError();
}

void dropFile(const TempDirectory& root, const std::string& directory, const std::string& name,
              const std::string& bytes) {
    // Staging inside root keeps both paths on one filesystem, so rename moves the finished file in
    // one step and the watcher never sees it half written. Because the staged name is fixed, drops
    // must not overlap.
    const std::string staged = root.writeFile("staged", bytes);
    ASSERT_EQ(std::rename(staged.c_str(), (root / directory + "/" + name).c_str()), 0) << name;
}

std::string transactionLogsOf(const std::string& logFolder, const std::string& name) {
    static const std::regex stamp(R"(\d\d\.\d\d\.\d{4}\.\d\d\.\d\d\.\d\d-)");
    // The prefix is 20 characters: five two-digit fields, a four-digit year, five dots and the
    // dash. So for name report, a file matches when what follows the prefix is exactly report.txt.
    constexpr size_t stampLength = 20;
    // A set drops duplicate paths and keeps them sorted, which fixes the concatenation order.
    std::set<std::string> matching;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder)) {
        const std::string file = entry.path().filename().string();
        if (file.size() > stampLength && file.substr(stampLength) == name + ".txt" &&
            std::regex_match(file.substr(0, stampLength), stamp)) {
            matching.insert(entry.path().string());
        }
    }
    std::string content;
    for (const std::string& path : matching) content += readWholeFile(path);
    return content;
}
