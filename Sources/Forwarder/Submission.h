#pragma once

#include "TesselString.h"

// The file name as it travels in the "filename" query parameter: ASCII letters, digits
// and '_' stay, a blank becomes '+', every other byte becomes '%' and two upper-case
// hexadecimal digits. Each byte is mapped on its own.
TesselString encodeFileName(const TesselString& name);

// The URL as it may be shown in logs and on the console: a password written into it
// (scheme://user:password@host) is replaced by "***"; everything else stays.
TesselString maskUrlPassword(const TesselString& url);
