/*
 * Reads VANTREL_ROOT minus trailing slashes ("/srv/x/" becomes "/srv/x", "/" becomes empty), empty
 * when unset.
 */
#include "SystemRoot.h"

#include <cstdlib>

namespace platform {

std::string systemRoot() {
    const char* root = std::getenv("VANTREL_ROOT");
    std::string result = root ? root : "";
    while (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

}  // namespace platform
