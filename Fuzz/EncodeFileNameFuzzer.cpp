// Feeds arbitrary names to encodeFileName and checks the encoding's promises: only
// letters, digits, '_', '+' and "%XX" with upper-case digits come out, every byte takes
// one or three characters, and decoding gives back the name exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Submission.h"
#include "TesselString.h"

namespace {

bool isKept(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || byte == '_';
}

int upperHexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A name never holds a NUL: the input is cut at the first one, as a TesselString is.
    const std::string name(reinterpret_cast<const char*>(data), size);
    const TesselString input(name.c_str());
    const TesselString result = encodeFileName(input);
    require(std::string(input.text()) == name.substr(0, name.find('\0')));

    const std::string encoded(result.text(), static_cast<size_t>(result.length()));
    std::string decoded;
    for (size_t at = 0; at < encoded.size(); ++at) {
        const unsigned char character = static_cast<unsigned char>(encoded[at]);
        if (character == '+') {
            decoded += ' ';
        } else if (character == '%') {
            require(at + 2 < encoded.size());
            const int high = upperHexValue(encoded[at + 1]);
            const int low = upperHexValue(encoded[at + 2]);
            require(high >= 0 && low >= 0);
            const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
            require(!isKept(byte) && byte != ' ');
            decoded += static_cast<char>(byte);
            at += 2;
        } else {
            require(isKept(character));
            decoded += static_cast<char>(character);
        }
    }
    require(decoded == input.text());
    return 0;
}
