#include "TesselString.h"

namespace {

// Lower-cases ASCII letters only; every other byte is left as it is.
int asciiLower(int c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

} // namespace

TesselStringNoCase::TesselStringNoCase(const char* text) : TesselString(text) {}

TesselStringNoCase::~TesselStringNoCase() = default;

// Byte-wise comparison of the lower-case forms, as unsigned bytes like strcmp.
int TesselStringNoCase::compare(const TesselString& other) const {
    const unsigned char* left = reinterpret_cast<const unsigned char*>(text());
    const unsigned char* right = reinterpret_cast<const unsigned char*>(other.text());
    for (;; ++left, ++right) {
        const int difference = asciiLower(*left) - asciiLower(*right);
        if (difference != 0 || *left == '\0') {
            return difference;
        }
    }
}

// Tries every position of the text from start (while a character is there) and compares
// the pattern letter by letter ignoring case; an empty pattern therefore matches at start
// only when text remains there.
int32_t TesselStringNoCase::find(const TesselString& pattern, int32_t start) const {
    const signed char* haystack = reinterpret_cast<const signed char*>(text() + start);
    const signed char* needle = reinterpret_cast<const signed char*>(pattern.text());
    for (int32_t i = 0; haystack[i] != '\0'; ++i) {
        int32_t j = 0;
        while (needle[j] != '\0' && asciiLower(haystack[i + j]) == asciiLower(needle[j])) {
            ++j;
        }
        if (needle[j] == '\0') {
            return start + i;
        }
    }
    return notFound;
}
