#pragma once

#include <cstdint>
#include <string>

// Time as the forwarder reads it. Stateless and thread-safe.
namespace platform {

// Milliseconds since an arbitrary start, modulo 2^32 (GetTickCount).
uint32_t tickCount();
// Blocks the calling thread for the given number of milliseconds.
void sleepMilliseconds(uint32_t milliseconds);
// The current local calendar time, to the second, formatted by strftime rules.
std::string formatLocalTime(const char* format);

}  // namespace platform
