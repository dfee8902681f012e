#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// The events of one inotify instance, read in order, with the two halves of a rename
// inside one watched directory joined into a single event.
namespace platform {
namespace posix {

// One inotify event; a rename inside one directory carries both of its names.
struct InotifyEvent {
    int watch = -1;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;
    bool renamedInside = false;  // IN_MOVED_FROM whose partner IN_MOVED_TO has the same watch
    std::string newName;         // the partner's name when renamedInside
    uint64_t readNumber = 0;     // which read brought it; reads are numbered from 1
};

// Reads a non-blocking inotify descriptor (not owned). Events of subdirectories (a name
// with IN_ISDIR) are left out. A rename's first half whose second half is not read yet
// gets a short grace to pair up; when it runs out, it is handed on alone (a move out).
// Used by one thread.
class InotifyEvents {
public:
    explicit InotifyEvents(int descriptor);

    // Reads every event queued so far and hands each to onEvent, in the order they were
    // queued; a joined rename comes at the place of its first half.
    void drain(const std::function<void(const InotifyEvent&)>& onEvent);

private:
    bool readEvents();
    bool readable(std::chrono::steady_clock::duration within);
    void handOn(uint64_t giveUpThrough, const std::function<void(const InotifyEvent&)>& onEvent);

    int descriptor;
    std::vector<char> readBuffer;
    // Events read but not handed on yet: a rename's first half waits here for its second.
    std::deque<InotifyEvent> unhandled;
    uint64_t readCount = 0;
};

}  // namespace posix
}  // namespace platform
