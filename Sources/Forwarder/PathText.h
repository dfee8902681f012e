#pragma once

#include <iosfwd>

#include "TesselString.h"

// Appends the path separator unless the text already ends with it; "" becomes the separator.
void ensureTrailingSeparator(TesselString& text);

// Appends the system's text for the calling thread's last error, ended by a line end,
// and flushes the stream. Callers write their own one-line message first.
void writeLastErrorText(std::ostream& stream);
