// The forwarder's worker loop: the first sweep, the arming of every watched directory,
// the handling of each change batch, the periodic sweep, and the stop packet.

#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

#include "FileSystem.h"
#include "ForwarderService.h"
#include "HttpClient.h"
#include "LastError.h"
#include "PathText.h"
#include "WideNames.h"

namespace {

// Bytes of a change record before its name: NextEntryOffset, Action, FileNameLength.
constexpr uint32_t recordHeaderSize = offsetof(platform::FileNotifyInformation, FileName);

// Whether a change record's action names a file to hand on.
bool isHandedOn(uint32_t action) {
    return action == platform::fileActionAdded || action == platform::fileActionModified;
}

}  // namespace

int ForwarderService::run(int, char**) {
    // From here on the queue exists, so stop() can post to it; a stop that came earlier
    // (during init) is posted now, so it is not lost.
    acceptingStops = true;
    if (stopRequested) completionPort->post();
    platform::startNetworking();
    sweep();
    for (TList<WatchedDirectory*>::Iterator each(directories); each.more(); each.advance()) {
        WatchedDirectory& directory = *each.iterator();
        if (!armDirectory(directory)) {
            std::cerr << "Unable to monitor directory " << directory.path.text() << "."
                      << std::endl;
            writeLastErrorText(std::cerr);
        }
    }

    for (;;) {
        // Modulo 2^32, so the tick counter's wrap does no harm.
        const uint32_t elapsed = tickSource() - lastSweepTick;
        bool timedOut = elapsed > sweepPeriod;
        bool delivered = false;
        uint32_t bytes = 0;
        platform::CompletionKey key = 0;
        platform::Overlapped* overlapped = nullptr;
        if (!timedOut) {
            platform::setLastError(0);
            delivered = completionPort->wait(sweepPeriod - elapsed, &bytes, &key, &overlapped);
            timedOut = !delivered && platform::lastError() == platform::waitTimeout;
        }
        if (timedOut) {
            sweep();
            continue;
        }
        if (key == 0) {
            break;
        }
        handleCompletion(*reinterpret_cast<WatchedDirectory*>(key), delivered,
                         delivered ? bytes : 0);
    }

    platform::stopNetworking();
    return 0;
}

int ForwarderService::stop() {
    stopRequested = true;
    return acceptingStops && completionPort->post() ? 1 : 0;
}

void ForwarderService::sweep() {
    std::cout << "Scanning all directories for sneaky files." << std::endl;
    for (TList<WatchedDirectory*>::Iterator each(directories); each.more(); each.advance()) {
        sweepDirectory(*each.iterator());
    }
    lastSweepTick = tickSource();
}

// Lists one directory and hands every regular file in it to fileAdded. A directory that
// cannot be listed is skipped silently.
void ForwarderService::sweepDirectory(WatchedDirectory& directory) {
    platform::listRegularFiles(directory.path.text(), [&](const std::string& name) {
        handOn(directory, name);
    });
}

// Hands a file to fileAdded once it is complete: a regular file (not a link, FIFO, socket,
// directory, or a name already gone) that no writer holds open any more. A file still being
// written is left alone; its writer's close brings a notification, and the sweep retries it.
void ForwarderService::handOn(WatchedDirectory& directory, const std::string& name) {
    const std::string path = std::string(directory.path.text()) + name;
    if (platform::isRegularFile(path) && !platform::isOpenForWriting(path)) {
        fileAdded(directory, TesselString(name.c_str()));
    }
}

// Arms one change notification of the directory into its own buffer.
bool ForwarderService::armDirectory(WatchedDirectory& directory) {
    platform::setLastError(0);
    return completionPort->arm(directory.directoryHandle, directory.notifyBuffer,
                               platform::notifyBufferSize, &directory.bytesReturned,
                               &directory.overlapped);
}

// Handles one completion of a directory, then arms it again. A completion without records
// (its batch was lost to an overflow, or the notification failed) sweeps that directory at
// once, so nothing it named waits for the next periodic sweep. A directory whose
// notification fails twice in a row is not armed again: a dead directory must not keep
// the loop busy, and the periodic sweep still serves it.
void ForwarderService::handleCompletion(WatchedDirectory& directory, bool delivered,
                                        uint32_t bytes) {
    if (bytes == 0) {
        sweepDirectory(directory);
    } else {
        walkBatch(directory, bytes);
    }
    if (delivered) {
        failingDirectories.erase(&directory);
    } else if (!failingDirectories.insert(&directory).second) {
        return;
    }
    armDirectory(directory);
}

// Hands every added or modified name of the directory's batch to fileAdded, in record
// order. Only the first bytes of the buffer were written: a record or name that would run
// past them ends the walk.
void ForwarderService::walkBatch(WatchedDirectory& directory, uint32_t bytes) {
    const uint32_t length = bytes < platform::notifyBufferSize ? bytes : platform::notifyBufferSize;
    uint32_t offset = 0;
    while (length - offset >= recordHeaderSize) {
        platform::FileNotifyInformation record;
        std::memcpy(&record, directory.notifyBuffer + offset, recordHeaderSize);
        if (record.FileNameLength > length - offset - recordHeaderSize) {
            break;
        }
        if (isHandedOn(record.Action)) {
            std::u16string wideName(record.FileNameLength / sizeof(char16_t), u'\0');
            std::memcpy(&wideName[0], directory.notifyBuffer + offset + recordHeaderSize,
                        wideName.size() * sizeof(char16_t));
            handOn(directory, platform::toNarrowName(wideName));
        }
        if (record.NextEntryOffset == 0 || record.NextEntryOffset > length - offset) {
            break;
        }
        offset += record.NextEntryOffset;
    }
}
