#include "KorvaneException.h"

#include <cstring>

namespace {

// A heap copy of text, or null when there is no text.
char* copyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t bytes = std::strlen(text) + 1;
    char* copy = new char[bytes];
    std::memcpy(copy, text, bytes);
    return copy;
}

} // namespace

KorvaneException::KorvaneException(const char* text, int32_t codeNumber)
    : messageText(copyText(text)), codeValue(codeNumber) {}

// A copy owns its own text; a copy of an exception without a message gets code 0.
KorvaneException::KorvaneException(const KorvaneException& other)
    : messageText(copyText(other.messageText)),
      codeValue(other.messageText == nullptr ? 0 : other.code()) {}

KorvaneException::~KorvaneException() {
    delete[] messageText;
}

const char* KorvaneException::message() const {
    return messageText == nullptr ? "*VOID*" : messageText;
}

int32_t KorvaneException::code() const {
    return codeValue;
}
