#include "LastError.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {
thread_local uint32_t threadLastError = 0;
}

uint32_t lastError() { return threadLastError; }

void setLastError(uint32_t code) { threadLastError = code; }

void captureSystemError() { threadLastError = static_cast<uint32_t>(errno); }

std::string errorText(uint32_t code) {
    if (code == 0) return std::string();
    char buffer[256];
    // The GNU strerror_r returns a pointer to the text, which may or may not be the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

}  // namespace platform
