#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TempDirectory.h"

// The real vantrel binary run in debug mode for end-to-end tests: its configuration, its
// start and stop, the files dropped into its inboxes and the transaction logs it writes.

// The line the forwarder prints at the start of every sweep.
extern const std::string sweepLine;

// A configuration document watching the given directory elements, logging into logFolder,
// and sweeping every sweepSeconds (0 leaves the two-hour default).
std::string configurationDocument(const std::string& directories, const std::string& logFolder,
                                  int sweepSeconds = 0);

// Starts `vantrel -debug -config configurationPath` with extra environment variables.
std::unique_ptr<ChildProcess> launchForwarder(
    const std::string& configurationPath,
    const std::map<std::string, std::string>& environment = {});

// launchForwarder, then waits (a failure at the deadline) until the first sweep has begun.
std::unique_ptr<ChildProcess> startForwarder(
    const std::string& configurationPath,
    const std::map<std::string, std::string>& environment = {},
    std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Ctrl+C, then expects a clean end with status 0 before the deadline.
void stopForwarder(ChildProcess& child, std::chrono::milliseconds deadline = std::chrono::seconds(15));

// Drops a complete file into root/directory: written elsewhere in root, then moved in whole.
void dropFile(const TempDirectory& root, const std::string& directory, const std::string& name,
              const std::string& bytes);

// The transaction logs written for a file name into logFolder (MM.DD.YYYY.HH.MM.SS-<name>.txt),
// concatenated in file-name order.
std::string transactionLogsOf(const std::string& logFolder, const std::string& name);
