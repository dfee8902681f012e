#include "Clock.h"

#include <time.h>

#include <cerrno>
#include <vector>

namespace platform {

uint32_t tickCount() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t milliseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    // Wraps like the 32-bit millisecond counter it stands for.
    return static_cast<uint32_t>(milliseconds);
}

void sleepMilliseconds(uint32_t milliseconds) {
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    // A signal handled meanwhile must not shorten the pause: sleep on for what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::string formatLocalTime(const char* format) {
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return std::string();
    // strftime gives 0 both for an empty result and for one that does not fit: grow a
    // few times, then take the empty result as the answer.
    for (size_t capacity = 64; capacity <= 64 * 1024; capacity *= 4) {
        std::vector<char> buffer(capacity);
        const size_t length = strftime(buffer.data(), buffer.size(), format, &local);
        if (length > 0) return std::string(buffer.data(), length);
    }
    return std::string();
}

}  // namespace platform
