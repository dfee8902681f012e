// Feeds arbitrary bytes to ForwarderService::readConfiguration as the configuration file.
// Directories are "opened" on a scripted queue, so no path from the input is ever watched.
// Whatever the input, the result is 0 or -1, and a read configuration keeps its promises:
// separator-ended paths and a non-zero sweep period.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "ForwarderService.h"
#include "ScriptedCompletionQueue.h"

namespace {

std::string configurationPath;

bool endsWithSeparator(const TesselString& text) {
    return text.length() > 0 && text[text.length() - 1] == '/';
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.rdbuf(nullptr);
    std::cerr.rdbuf(nullptr);
    configurationPath = "/tmp/vantrel-configuration-fuzz-" + std::to_string(getpid()) + ".xml";
    std::atexit([] { std::remove(configurationPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(configurationPath.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    ForwarderService service;
    service.completionPort = std::make_unique<ScriptedCompletionQueue>();
    const int result = service.readConfiguration(TesselString(configurationPath.c_str()));
    require(result == 0 || result == -1);
    if (result != 0) {
        require(service.directories.count == 0);
        return 0;
    }
    require(endsWithSeparator(service.logDirectory));
    require(service.sweepPeriod != 0);
    for (TList<WatchedDirectory*>::Iterator each(service.directories); each.more();
         each.advance()) {
        require(endsWithSeparator(each.iterator()->path));
        require(endsWithSeparator(each.iterator()->errorPath));
    }
    return 0;
}
