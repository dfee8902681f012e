#include "InotifyEvents.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

// How long the first half of a rename may wait for its second half to be read. The kernel
// queues both halves within one rename call, so only a read between them needs this.
constexpr std::chrono::milliseconds renamePartnerGrace{5};
constexpr size_t readSize = 64 * 1024;

}  // namespace

InotifyEvents::InotifyEvents(int inotifyDescriptor)
    : descriptor(inotifyDescriptor), readBuffer(readSize) {}

// When the grace runs out, every unpaired first half read before the grace began is handed
// on alone; halves read during the grace get a grace of their own.
void InotifyEvents::drain(const std::function<void(const InotifyEvent&)>& onEvent) {
    bool graceRunning = false;
    Clock::time_point giveUpAt;
    uint64_t readsBeforeGrace = 0;
    for (;;) {
        const bool readSome = readEvents();
        handOn(0, onEvent);
        if (readSome) continue;
        if (unhandled.empty()) return;
        const Clock::time_point now = Clock::now();
        if (!graceRunning) {
            graceRunning = true;
            giveUpAt = now + renamePartnerGrace;
            readsBeforeGrace = readCount;
        }
        if (now >= giveUpAt || !readable(giveUpAt - now)) {
            handOn(readsBeforeGrace, onEvent);
            graceRunning = false;
        }
    }
}

// Appends one read's worth of events to `unhandled`; false when none was waiting.
bool InotifyEvents::readEvents() {
    ssize_t length;
    do {
        length = ::read(descriptor, readBuffer.data(), readBuffer.size());
    } while (length < 0 && errno == EINTR);
    if (length <= 0) return false;
    ++readCount;
    for (ssize_t offset = 0; offset < length;) {
        inotify_event event;
        std::memcpy(&event, readBuffer.data() + offset, sizeof event);
        const char* name = readBuffer.data() + offset + sizeof event;
        offset += static_cast<ssize_t>(sizeof event + event.len);
        if (event.len > 0 && (event.mask & IN_ISDIR)) continue;
        InotifyEvent read;
        read.watch = event.wd;
        read.mask = event.mask;
        read.cookie = event.cookie;
        read.name.assign(name, strnlen(name, event.len));
        read.readNumber = readCount;
        unhandled.push_back(std::move(read));
    }
    return true;
}

bool InotifyEvents::readable(Clock::duration within) {
    pollfd watched{descriptor, POLLIN, 0};
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(within).count();
    const int result = ::poll(&watched, 1, static_cast<int>(timeout));
    return result > 0 || (result < 0 && errno == EINTR);
}

// Hands on read events in order. It stops at a rename's first half whose second half is
// not read yet, unless that half came with read number giveUpThrough or earlier.
void InotifyEvents::handOn(uint64_t giveUpThrough,
                           const std::function<void(const InotifyEvent&)>& onEvent) {
    while (!unhandled.empty()) {
        InotifyEvent event = unhandled.front();
        if (event.mask & IN_MOVED_FROM) {
            const auto partner = std::find_if(
                unhandled.begin() + 1, unhandled.end(), [&](const InotifyEvent& candidate) {
                    return (candidate.mask & IN_MOVED_TO) && candidate.cookie == event.cookie;
                });
            if (partner == unhandled.end() && event.readNumber > giveUpThrough) return;
            if (partner != unhandled.end() && partner->watch == event.watch) {
                event.renamedInside = true;
                event.newName = partner->name;
                unhandled.erase(partner);
            }
        }
        unhandled.pop_front();
        onEvent(event);
    }
}

}  // namespace posix
}  // namespace platform
