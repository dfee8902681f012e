// Feeds arbitrary bytes to the change loop as one directory's batch of change records,
// with an arbitrary claimed byte count, through the real ForwarderService::run(). The
// walk must stay inside what was delivered, whatever the records claim.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>

#include "ForwarderService.h"
#include "ScriptedCompletionQueue.h"

namespace {

// The directory's path does not exist, so no name a record could carry ("..", "/")
// ever resolves to a real file, and nothing on disk is ever read or deleted.
const char* const missingDirectory = "/nonexistent-vantrel-fuzz/";

// One service with one watched directory and a scripted queue, reused for every input.
struct Harness {
    ForwarderService service;
    ScriptedCompletionQueue* queue = nullptr;
    WatchedDirectory* directory = nullptr;

    Harness() {
        auto scripted = std::make_unique<ScriptedCompletionQueue>();
        queue = scripted.get();
        service.completionPort = std::move(scripted);
        directory = new WatchedDirectory;
        directory->path = missingDirectory;
        directory->errorPath = "/";
        directory->directoryHandle = 1;
        service.directories.append(directory);
        service.logDirectory = missingDirectory;
        service.sweepPeriod = 3600 * 1000;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    return 0;
}

// Input: two bytes of claimed byte count (little-endian), then the batch itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    const size_t header = size < 2 ? size : 2;
    const uint32_t claimed = size >= 2 ? static_cast<uint32_t>(data[0] | data[1] << 8) : 0;
    harness.queue->script(reinterpret_cast<platform::CompletionKey>(harness.directory),
                          data + header, size - header, claimed);
    harness.service.run(0, nullptr);
    return 0;
}
