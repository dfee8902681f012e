#pragma once

#include <string>

// Conversion of file names between the bytes on disk and the UTF-16 of change records.
// Valid UTF-8 maps to the same characters; every byte that is not part of valid UTF-8
// travels as one of U+DC80..U+DCFF, so any name survives the round trip unchanged.
namespace platform {

std::u16string toWideName(const std::string& bytes);
// The inverse of toWideName (our wcstombs): the exact bytes of the name on disk.
std::string toNarrowName(const std::u16string& wide);

}  // namespace platform
