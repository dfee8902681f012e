#pragma once

#include <string>

// Where the system's own locations lie. Every location under /etc (the registry store,
// the systemd unit folder) moves under the folder named by the environment variable
// VANTREL_ROOT when it is set, so tests and trials never touch the real system.
namespace platform {

// The root folder: the value of VANTREL_ROOT without a trailing '/', or "" for "/".
std::string systemRoot();

}  // namespace platform
