#pragma once

#include <cstdint>

#include "CompletionQueue.h"
#include "SubmitTarget.h"
#include "TList"
#include "TesselString.h"

// One watched directory: its handle on the completion queue, its path, its own log
// directory, the buffer its change batches arrive in, and its submit targets.
// Its address is its completion key, so it must not move while a notification is armed.
struct WatchedDirectory {
    platform::DirectoryHandle directoryHandle = platform::invalidDirectoryHandle;
    // Always ends with the path separator; file names are appended directly.
    TesselString path;
    // Own transaction-log directory, ending with the separator; a lone separator when unset.
    TesselString errorPath;
    alignas(4) unsigned char notifyBuffer[platform::notifyBufferSize] = {};
    uint32_t bytesReturned = 0;
    TList<SubmitTarget> targets;
    platform::Overlapped overlapped;
};
