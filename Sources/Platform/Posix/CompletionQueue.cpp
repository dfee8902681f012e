#include "CompletionQueue.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Descriptor.h"
#include "InotifyEvents.h"
#include "LastError.h"
#include "WideNames.h"

// The completion queue on Linux: one inotify instance watches every bound directory (the
// kernel allows few instances per user), an eventfd carries posted packets, and epoll waits
// on both. Events are translated into change records and kept per directory; one FIFO of
// ready directories and posted packets decides the order in which wait() hands them out.
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Changes one directory keeps between two deliveries. One more and they are all dropped:
// its next completion carries 0 bytes, which tells the reader to list the directory.
constexpr size_t directoryChangeLimit = 16384;
constexpr uint32_t recordHeaderSize = offsetof(FileNotifyInformation, FileName);
constexpr uint32_t watchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_EXCL_UNLINK;
// The events that end a watch: its directory was deleted, moved away or unmounted.
constexpr uint32_t watchEndMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
// The error of a notification whose directory is no longer at its path.
constexpr uint32_t directoryGoneError = ENOENT;

using posix::Descriptor;
using posix::InotifyEvent;

// One change as the directory's next batch reports it.
struct Change {
    uint32_t action;
    std::string name;
};

// A directory opened on the queue: its watch, the changes waiting for delivery, and the
// caller's buffer while a notification is armed.
struct Directory {
    std::string path;
    Descriptor opened;  // held only from openDirectory until bind, so descriptors stay few
    CompletionKey key = 0;
    std::deque<Change> changes;
    // Names created since they were last reported: their first written close is "added".
    std::unordered_set<std::string> createdNames;
    bool lost = false;       // changes were dropped; the next completion carries 0 bytes
    uint32_t goneError = 0;  // non-zero once the directory can no longer be watched
    bool armed = false;
    bool queued = false;  // waiting in the ready FIFO
    unsigned char* buffer = nullptr;
    uint32_t bufferLength = 0;
    uint32_t* bytesReturned = nullptr;
    Overlapped* overlapped = nullptr;

    bool hasNews() const { return lost || !changes.empty() || goneError != 0; }
};

void writeWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// Writes as many of the directory's waiting changes as fit into its buffer as a chain of
// 4-byte aligned records and removes them from the list; returns the bytes written.
// When not even the first record fits, the changes are dropped and 0 is returned.
uint32_t writeBatch(Directory& directory) {
    uint32_t end = 0;
    uint32_t previous = 0;
    bool any = false;
    while (!directory.changes.empty()) {
        const Change& change = directory.changes.front();
        const std::u16string wide = toWideName(change.name);
        const uint32_t nameBytes = static_cast<uint32_t>(wide.size() * sizeof(char16_t));
        const uint32_t start = (end + 3) & ~3u;
        if (uint64_t{start} + recordHeaderSize + nameBytes > directory.bufferLength) break;
        unsigned char* record = directory.buffer + start;
        std::memset(directory.buffer + end, 0, start - end);
        if (any) writeWord(directory.buffer + previous, start - previous);
        writeWord(record + offsetof(FileNotifyInformation, NextEntryOffset), 0);
        writeWord(record + offsetof(FileNotifyInformation, Action), change.action);
        writeWord(record + offsetof(FileNotifyInformation, FileNameLength), nameBytes);
        std::memcpy(record + recordHeaderSize, wide.data(), nameBytes);
        previous = start;
        end = start + recordHeaderSize + nameBytes;
        any = true;
        directory.changes.pop_front();
    }
    if (!any) directory.changes.clear();
    return end;
}

class InotifyCompletionQueue final : public CompletionQueue {
public:
    InotifyCompletionQueue(Descriptor inotifyDescriptor, Descriptor wakeDescriptor,
                           Descriptor epollDescriptor)
        : inotify(std::move(inotifyDescriptor)),
          wake(std::move(wakeDescriptor)),
          epoll(std::move(epollDescriptor)),
          events(inotify.get()) {}

    DirectoryHandle openDirectory(const char* path) override {
        Descriptor opened(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) {
            captureSystemError();
            return invalidDirectoryHandle;
        }
        auto directory = std::make_unique<Directory>();
        directory->path = path;
        directory->opened = std::move(opened);
        const DirectoryHandle handle = nextHandle++;
        directories.emplace(handle, std::move(directory));
        return handle;
    }

    // Watches the directory that was opened (through its descriptor, so a directory put
    // in its place meanwhile is not watched instead), then lets the descriptor go.
    bool bind(DirectoryHandle handle, CompletionKey key) override {
        Directory* directory = find(handle);
        if (!directory) return false;
        if (key == 0 || directory->key != 0) {
            setLastError(EINVAL);
            return false;
        }
        int watch = -1;
        if (directory->opened.valid()) {
            const std::string self = "/proc/self/fd/" + std::to_string(directory->opened.get());
            watch = inotify_add_watch(inotify.get(), self.c_str(), watchMask);
        }
        if (watch < 0 && (!directory->opened.valid() || errno == ENOENT)) {
            watch = inotify_add_watch(inotify.get(), directory->path.c_str(), watchMask);
        }
        if (watch < 0) captureSystemError();
        directory->opened.reset();
        if (watch < 0) return false;
        directory->key = key;
        watchers[watch].push_back(directory);
        return true;
    }

    bool arm(DirectoryHandle handle, void* buffer, uint32_t bufferLength, uint32_t* bytesReturned,
             Overlapped* overlapped) override {
        Directory* directory = find(handle);
        if (!directory) return false;
        if (!buffer || !bytesReturned || !overlapped) {
            setLastError(EINVAL);
            return false;
        }
        if (directory->armed) {
            setLastError(EBUSY);
            return false;
        }
        if (directory->goneError != 0 && !directory->lost && directory->changes.empty()) {
            setLastError(directory->goneError);
            return false;
        }
        directory->armed = true;
        directory->buffer = static_cast<unsigned char*>(buffer);
        directory->bufferLength = bufferLength;
        directory->bytesReturned = bytesReturned;
        directory->overlapped = overlapped;
        announce(*directory);
        return true;
    }

    bool wait(uint32_t timeoutMilliseconds, uint32_t* bytes, CompletionKey* key,
              Overlapped** overlapped) override {
        *bytes = 0;
        *key = 0;
        *overlapped = nullptr;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (;;) {
            if (!collect()) return false;
            if (!ready.empty()) return deliver(bytes, key, overlapped);
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            epoll_event signalled[2];
            const int timeout = static_cast<int>(std::min<long long>(remaining, INT_MAX));
            if (epoll_wait(epoll.get(), signalled, 2, timeout) < 0 && errno != EINTR) {
                captureSystemError();
                return false;
            }
        }
        setLastError(waitTimeout);
        return false;
    }

    bool post() override {
        const uint64_t one = 1;
        while (::write(wake.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            if (errno != EINTR) {
                captureSystemError();
                return false;
            }
        }
        return true;
    }

private:
    Directory* find(DirectoryHandle handle) {
        const auto found = directories.find(handle);
        if (found != directories.end()) return found->second.get();
        setLastError(EBADF);
        return nullptr;
    }

    // Moves everything that happened so far into the ready FIFO. The posted count is taken
    // before inotify is drained: every change made before such a post is then already in
    // the inotify queue, so the posted packets go in behind those changes.
    bool collect() {
        uint64_t posted = 0;
        if (::read(wake.get(), &posted, sizeof posted) < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                captureSystemError();
                return false;
            }
            posted = 0;
        }
        events.drain([this](const InotifyEvent& event) { handleEvent(event); });
        for (; posted > 0; --posted) ready.push_back(nullptr);
        return true;
    }

    // Sorts one event into the change lists of the directories of its watch.
    void handleEvent(const InotifyEvent& event) {
        if (event.renamedInside) {
            for (Directory* directory : watchersOf(event.watch))
                renameInside(*directory, event.name, event.newName);
            return;
        }
        if (event.mask & IN_Q_OVERFLOW) {
            for (auto& watched : watchers)
                for (Directory* directory : watched.second) markLost(*directory);
            return;
        }
        const std::vector<Directory*> directoriesOfWatch = watchersOf(event.watch);
        for (Directory* directory : directoriesOfWatch) applyChange(*directory, event);
        if (event.mask & IN_MOVE_SELF) inotify_rm_watch(inotify.get(), event.watch);
        if (event.mask & IN_IGNORED) watchers.erase(event.watch);
    }

    // Translates one event into the directory's change list (IN_CREATE alone reports nothing:
    // only a closed writer or a name moved in makes a complete file).
    void applyChange(Directory& directory, const InotifyEvent& event) {
        const std::string& name = event.name;
        if (event.mask & IN_CREATE) {
            if (directory.createdNames.size() >= directoryChangeLimit)
                directory.createdNames.clear();
            directory.createdNames.insert(name);
        } else if (event.mask & IN_CLOSE_WRITE) {
            const bool created = directory.createdNames.erase(name) > 0;
            record(directory, created ? fileActionAdded : fileActionModified, name);
        } else if (event.mask & IN_MOVED_TO) {
            directory.createdNames.erase(name);
            record(directory, fileActionAdded, name);
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            directory.createdNames.erase(name);
            record(directory, fileActionRemoved, name);
        } else if (event.mask & watchEndMask) {
            if (directory.goneError == 0) directory.goneError = directoryGoneError;
            announce(directory);
        }
    }

    void renameInside(Directory& directory, const std::string& oldName,
                      const std::string& newName) {
        if (directory.createdNames.erase(oldName) > 0) directory.createdNames.insert(newName);
        record(directory, fileActionRenamedOldName, oldName);
        record(directory, fileActionRenamedNewName, newName);
    }

    void record(Directory& directory, uint32_t action, const std::string& name) {
        if (directory.lost) return;
        if (directory.changes.size() >= directoryChangeLimit) {
            markLost(directory);
            return;
        }
        directory.changes.push_back({action, name});
        announce(directory);
    }

    // Drops the directory's waiting changes; its next completion carries 0 bytes.
    void markLost(Directory& directory) {
        directory.lost = true;
        directory.changes.clear();
        announce(directory);
    }

    // Queues an armed directory's completion once it has something to report.
    void announce(Directory& directory) {
        if (directory.armed && !directory.queued && directory.key != 0 && directory.hasNews()) {
            directory.queued = true;
            ready.push_back(&directory);
        }
    }

    std::vector<Directory*> watchersOf(int watch) const {
        const auto found = watchers.find(watch);
        return found == watchers.end() ? std::vector<Directory*>() : found->second;
    }

    // Hands out the first ready completion. A directory's batch is written into its
    // buffer now, so it carries every change collected up to this moment that fits.
    bool deliver(uint32_t* bytes, CompletionKey* key, Overlapped** overlapped) {
        Directory* directory = ready.front();
        ready.pop_front();
        if (!directory) return true;
        directory->armed = false;
        directory->queued = false;
        *key = directory->key;
        *overlapped = directory->overlapped;
        if (directory->lost || !directory->changes.empty()) {
            *bytes = directory->lost ? 0 : writeBatch(*directory);
            directory->lost = false;
            *directory->bytesReturned = *bytes;
            directory->overlapped->internal = 0;
            directory->overlapped->internalHigh = *bytes;
            return true;
        }
        directory->overlapped->internal = directory->goneError;
        directory->overlapped->internalHigh = 0;
        setLastError(directory->goneError);
        return false;
    }

    Descriptor inotify;
    Descriptor wake;
    Descriptor epoll;
    posix::InotifyEvents events;
    std::unordered_map<DirectoryHandle, std::unique_ptr<Directory>> directories;
    DirectoryHandle nextHandle = 1;
    // The directories of each watch: a directory opened twice shares one watch.
    std::unordered_map<int, std::vector<Directory*>> watchers;
    // Directories with a completion to hand out, in order; null stands for a posted packet.
    std::deque<Directory*> ready;
};

bool addToEpoll(int epoll, int descriptor) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) == 0;
}

}  // namespace

std::unique_ptr<CompletionQueue> CompletionQueue::Create() {
    Descriptor inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    Descriptor wake(inotify.valid() ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1);
    Descriptor epoll(wake.valid() ? epoll_create1(EPOLL_CLOEXEC) : -1);
    if (!epoll.valid() || !addToEpoll(epoll.get(), inotify.get()) ||
        !addToEpoll(epoll.get(), wake.get())) {
        captureSystemError();
        return nullptr;
    }
    return std::make_unique<InotifyCompletionQueue>(std::move(inotify), std::move(wake),
                                                    std::move(epoll));
}

}  // namespace platform
