#include "WideNames.h"

namespace platform {
namespace {

// First of the code units that carry one undecodable byte each (U+DC80..U+DCFF for 0x80..0xFF).
constexpr char32_t escapeBase = 0xDC00;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at bytes[position], writing its code point to
// *codePoint; 0 when the byte there does not start a valid sequence (a stray
// continuation, an invalid lead, a truncated, overlong or surrogate encoding).
size_t decodeSequence(const std::string& bytes, size_t position, char32_t* codePoint) {
    const auto byteAt = [&](size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = byteAt(position);
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t length;
    // The allowed range of the second byte keeps out overlongs, surrogates and values past
    // U+10FFFF.
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - position < length) return 0;
    const unsigned char second = byteAt(position + 1);
    if (second < secondLow || second > secondHigh) return 0;
    char32_t value = lead & (0xFF >> (length + 1));
    for (size_t index = 1; index < length; ++index) {
        const unsigned char byte = byteAt(position + index);
        if (!isContinuation(byte)) return 0;
        value = (value << 6) | (byte & 0x3F);
    }
    *codePoint = value;
    return length;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool isEscapedByte(char16_t unit) { return unit >= escapeBase + 0x80 && unit <= escapeBase + 0xFF; }

}  // namespace

std::u16string toWideName(const std::string& bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    size_t position = 0;
    while (position < bytes.size()) {
        char32_t codePoint = 0;
        const size_t length = decodeSequence(bytes, position, &codePoint);
        if (length == 0) {
            wide += static_cast<char16_t>(escapeBase + static_cast<unsigned char>(bytes[position]));
            ++position;
            continue;
        }
        if (codePoint >= 0x10000) {
            const char32_t offset = codePoint - 0x10000;
            wide += static_cast<char16_t>(0xD800 + (offset >> 10));
            wide += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            wide += static_cast<char16_t>(codePoint);
        }
        position += length;
    }
    return wide;
}

// A lone surrogate that toWideName never produces (an unpaired high one, or a low one
// outside the escape range) is written in the generalized three-byte form.
std::string toNarrowName(const std::u16string& wide) {
    std::string bytes;
    bytes.reserve(wide.size());
    for (size_t index = 0; index < wide.size(); ++index) {
        const char16_t unit = wide[index];
        if (isHighSurrogate(unit) && index + 1 < wide.size() && isLowSurrogate(wide[index + 1])) {
            const char32_t high = unit - 0xD800u;
            const char32_t low = wide[index + 1] - 0xDC00u;
            appendUtf8(bytes, 0x10000 + ((high << 10) | low));
            ++index;
        } else if (isEscapedByte(unit)) {
            bytes += static_cast<char>(unit - escapeBase);
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}

}  // namespace platform
