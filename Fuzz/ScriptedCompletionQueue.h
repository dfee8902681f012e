#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "CompletionQueue.h"
#include "LastError.h"

// A completion queue that touches no directory: every open succeeds with a made-up
// handle, and wait() hands out one scripted batch (with a claimed byte count that may
// disagree with it) for one key, then the stop packet, then time-outs. The fuzzers use it
// to drive the forwarder's own code without watching anything on disk.
class ScriptedCompletionQueue final : public platform::CompletionQueue {
public:
    // The next arming of key copies batch into its buffer; the next wait reports
    // claimedBytes for key, then the stop packet.
    void script(platform::CompletionKey key, const uint8_t* batch, size_t batchSize,
                uint32_t claimedBytes) {
        scriptedKey = key;
        pending.assign(batch, batch + batchSize);
        claimed = claimedBytes;
        delivered = false;
        stopped = false;
    }

    platform::DirectoryHandle openDirectory(const char*) override { return ++handles; }
    bool bind(platform::DirectoryHandle, platform::CompletionKey) override { return true; }

    bool arm(platform::DirectoryHandle, void* buffer, uint32_t bufferLength, uint32_t*,
             platform::Overlapped*) override {
        if (!delivered && !pending.empty()) {
            std::memset(buffer, 0, bufferLength);
            std::memcpy(buffer, pending.data(),
                        pending.size() < bufferLength ? pending.size() : bufferLength);
        }
        return true;
    }

    bool wait(uint32_t, uint32_t* bytes, platform::CompletionKey* key,
              platform::Overlapped** overlapped) override {
        *overlapped = nullptr;
        *bytes = 0;
        if (!delivered) {
            delivered = true;
            *key = scriptedKey;
            *bytes = claimed;
            return true;
        }
        if (!stopped) {
            stopped = true;
            *key = 0;
            return true;
        }
        platform::setLastError(platform::waitTimeout);
        return false;
    }

    bool post() override { return true; }

private:
    platform::DirectoryHandle handles = 0;
    platform::CompletionKey scriptedKey = 0;
    std::vector<uint8_t> pending;
    uint32_t claimed = 0;
    bool delivered = true;
    bool stopped = true;
};
