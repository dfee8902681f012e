#pragma once

#include <cstdint>
#include <string>

// The calling thread's last error, as Win32's GetLastError/SetLastError keep it.
// Every platform call that fails records the system's error code here before it
// returns, so later library calls (printing, allocation) cannot disturb it.
// Thread-safe: each thread has its own value.
namespace platform {

// The code the last failing platform call of this thread recorded (0 after setLastError(0)).
uint32_t lastError();
void setLastError(uint32_t code);
// Records the system's current error indication (errno on POSIX) as the last error.
void captureSystemError();
// The system's sentence for an error code, without any line end; empty when it has none.
std::string errorText(uint32_t code);

}  // namespace platform
