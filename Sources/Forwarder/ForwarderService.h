#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "Clock.h"
#include "CompletionQueue.h"
#include "FileSystem.h"
#include "TList"
#include "TesselString.h"
#include "W32Service.h"
#include "WatchedDirectory.h"

class XmlElement;

// The forwarder: watches the configured directories and posts every file that arrives
// to its directory's targets, logging each handling and deleting what was accepted.
// All work runs on one worker thread; only stop() is called from another.
class ForwarderService : public W32Service {
public:
    ForwarderService();
    ~ForwarderService() override;

    // Creates the completion queue, finds the configuration file and reads it. 0 or -1.
    int init(int argc, char** argv) override;
    // The change loop with its periodic sweep; returns after stop().
    int run(int argc, char** argv) override;
    // Posts the wake-up packet that ends run(); callable from any thread.
    int stop() override;
    // Stores the configuration path given after -install in the registry.
    void onInstall(int argc, char** argv) override;
    void onRemove(int argc, char** argv) override;

    // Parses the configuration file and applies it. 0, or -1 when it cannot be opened or parsed.
    int readConfiguration(const TesselString& path);
    // Opens, binds and lists one configured directory with its targets.
    void addWatchedDirectory(const XmlElement& element);
    // Hands every regular file of every watched directory to fileAdded().
    void sweep();
    // Handles one file: announce, log, submit to every target, delete when all accepted.
    void fileAdded(WatchedDirectory& directory, const TesselString& name);
    // Posts one file to one target and writes its block into log. True when accepted.
    // *sentIdentity receives the identity the file had when it was opened, marked not
    // consistent when the file changed while it was read; untouched when it could not be opened.
    bool submitFile(const TesselString& name, const TesselString& filePath,
                    const SubmitTarget& target, std::ostream& log,
                    platform::FileIdentity* sentIdentity = nullptr);

    // Replaces the millisecond tick source (tests start it near the 32-bit wrap).
    void setTickSource(uint32_t (*source)()) { tickSource = source; }

    TList<WatchedDirectory*> directories;
    std::unique_ptr<platform::CompletionQueue> completionPort;
    uint32_t lastSweepTick = 0;
    TesselString logDirectory;
    uint32_t sweepPeriod = 0;

private:
    // Change-loop steps (ChangeLoop.cpp).
    bool armDirectory(WatchedDirectory& directory);
    void handleCompletion(WatchedDirectory& directory, bool delivered, uint32_t bytes);
    void walkBatch(WatchedDirectory& directory, uint32_t bytes);
    void sweepDirectory(WatchedDirectory& directory);
    void handOn(WatchedDirectory& directory, const std::string& name);

    uint32_t (*tickSource)() = platform::tickCount;
    // A stop seen before run() started is remembered and posted once the loop can take it.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> acceptingStops{false};
    // Directories whose last notification failed; a second failure in a row leaves them
    // to the sweep instead of re-arming them again.
    std::set<const WatchedDirectory*> failingDirectories;
};
