#include "PathText.h"

#include <ostream>

#include "FileSystem.h"
#include "LastError.h"

void ensureTrailingSeparator(TesselString& text) {
    const int32_t length = text.length();
    if (length == 0 || text[length - 1] != platform::pathSeparator) {
        text += TesselString(platform::pathSeparator);
    }
}

void writeLastErrorText(std::ostream& stream) {
    stream << platform::errorText(platform::lastError()) << '\n';
    stream.flush();
}
