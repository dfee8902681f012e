#pragma once

#include <cstdint>
#include <memory>

// The completion queue on which watched directories deliver their change batches,
// each tagged with the key the directory was bound with (Win32: an I/O completion
// port with ReadDirectoryChangesW). One queue serves every directory.
//
// Thread-safety: post() may be called from any thread; every other operation is
// called by the one worker thread. Ownership: the queue owns the directory handles
// it opened; the buffer, bytes word and overlapped block given to arm() belong to
// the caller and must stay in place until that directory's completion is dequeued.
namespace platform {

// Opaque handle of a directory opened for change notification.
using DirectoryHandle = intptr_t;
constexpr DirectoryHandle invalidDirectoryHandle = -1;

// Key of a completion; 0 is the wake-up packet posted by post().
using CompletionKey = uintptr_t;

// The overlapped block of one armed notification (five 32-bit words on Win32).
struct Overlapped {
    uint32_t internal = 0;
    uint32_t internalHigh = 0;
    uint32_t offset = 0;
    uint32_t offsetHigh = 0;
    uintptr_t hEvent = 0;
};

// One change record of a batch, as Windows publishes FILE_NOTIFY_INFORMATION.
struct FileNotifyInformation {
    uint32_t NextEntryOffset;  // bytes from this record to the next; 0 on the last
    uint32_t Action;           // one of the fileAction constants
    uint32_t FileNameLength;   // bytes of FileName
    char16_t FileName[1];      // UTF-16, not terminated, relative to the directory
};

constexpr uint32_t fileActionAdded = 1;
constexpr uint32_t fileActionRemoved = 2;
constexpr uint32_t fileActionModified = 3;
constexpr uint32_t fileActionRenamedOldName = 4;
constexpr uint32_t fileActionRenamedNewName = 5;

// Size of the buffer every arming is given.
constexpr uint32_t notifyBufferSize = 4096;
// The last-error code of a wait that timed out (WAIT_TIMEOUT).
constexpr uint32_t waitTimeout = 258;

class CompletionQueue {
public:
    virtual ~CompletionQueue() = default;

    // A new, empty queue; null with the last error set on failure.
    static std::unique_ptr<CompletionQueue> Create();

    // Opens a directory for change notification. Returns invalidDirectoryHandle with
    // the last error set when it is missing, not a directory or not readable.
    virtual DirectoryHandle openDirectory(const char* path) = 0;

    // Binds an opened directory to this queue with a non-zero key. From now on its
    // changes are collected, and each completion of its armings carries this key.
    // False with the last error set on failure.
    virtual bool bind(DirectoryHandle directory, CompletionKey key) = 0;

    // Arms one notification: returns at once. When changes are waiting (now or later),
    // one completion is queued with the batch written into buffer as a chain of
    // FileNotifyInformation records (4-byte aligned) and its size in *bytesReturned.
    // Changes that do not fit are kept, in order, for the next arming. A completion with
    // 0 bytes means changes were lost (the kernel or the directory's list overflowed).
    // False with the last error set when the directory can no longer be watched.
    virtual bool arm(DirectoryHandle directory, void* buffer, uint32_t bufferLength,
                     uint32_t* bytesReturned, Overlapped* overlapped) = 0;

    // Waits up to timeoutMilliseconds for one completion.
    //  - a completion: true, *key, *bytes and *overlapped set;
    //  - a failed notification (its directory was deleted): false with *key, *bytes = 0
    //    and *overlapped set, and the last error telling why;
    //  - the time-out: false, *overlapped null, last error waitTimeout.
    virtual bool wait(uint32_t timeoutMilliseconds, uint32_t* bytes, CompletionKey* key,
                      Overlapped** overlapped) = 0;

    // Queues a packet with key 0, 0 bytes and no overlapped block behind every change
    // that happened before the call: an armed directory's completion of such a change comes
    // first (changes that do not fit its buffer follow at its next arming, as always).
    // Callable from any thread.
    virtual bool post() = 0;
};

}  // namespace platform
