#pragma once

#include <cstdint>

// The foundation library's exception: an owned message text and a numeric code.
// Thrown and copied by value; every copy owns its own text.
class KorvaneException {
public:
    KorvaneException(const char* messageText, int32_t codeValue);
    KorvaneException(const KorvaneException& other);
    KorvaneException& operator=(const KorvaneException&) = delete;
    virtual ~KorvaneException();

    // The message text, or "*VOID*" when there is none.
    virtual const char* message() const;
    virtual int32_t code() const;

private:
    char* messageText;
    int32_t codeValue;
};
