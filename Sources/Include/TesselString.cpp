/*
 * Implements the copy-on-write string declared in TesselString.h. Each string points at one
 * StringBuffer holding the text, an atomic holder count and a cached length. Copying a string only
 * adds a holder. Every method that changes characters (format, toLower, toUpper, +=) first calls
 * makeWritable, which gives the string a block of its own and clears the cached length. SubString
 * assignment instead builds a whole new block and swaps it into its owner.
 */
#include "TesselString.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Capacity of every block created without an explicit size.
constexpr int32_t defaultCapacity = 32;

// A null pointer counts as empty text, so every caller may pass null.
int32_t textLength(const char* text) {
    return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
}

} // namespace

// Out-of-class definition of the in-class constant, so it can also be used where an address or
// reference is needed.
const int32_t TesselString::notFound;

// ---- StringBuffer ----------------------------------------------------------------

TesselString::StringBuffer::StringBuffer(int32_t capacity)
    : length(-1), refCount(1), data(new char[capacity + 1]()), sizeInBytes(capacity + 1) {}

// The block is exactly as large as the text: "abc" gives sizeInBytes 4. A null text becomes "" in
// a 1-byte block.
TesselString::StringBuffer::StringBuffer(const char* text)
    : length(-1), refCount(1), data(nullptr), sizeInBytes(textLength(text) + 1) {
    data = new char[sizeInBytes];
    std::memcpy(data, text == nullptr ? "" : text, sizeInBytes);
}

TesselString::StringBuffer::~StringBuffer() {
    delete[] data;
}

// Relaxed is enough because the caller already holds a reference, so the block cannot vanish
// during the increment.
void TesselString::StringBuffer::addRef() {
    refCount.fetch_add(1, std::memory_order_relaxed);
}

void TesselString::StringBuffer::release() {
    // acq_rel: the deleting thread sees every other holder's last access to the block.
    if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

// A shared block is copied through the text constructor, so the copy is only as large as its text,
// not the old capacity. The caller then drops its hold on the old block. The reset length forces
// length() to recount after the caller edits the characters.
TesselString::StringBuffer* TesselString::StringBuffer::makeWritable() {
    StringBuffer* writable = this;
    if (refCount.load(std::memory_order_acquire) > 1) {
        writable = new StringBuffer(data);
        release();
    }
    writable->length.store(-1, std::memory_order_relaxed);
    return writable;
}

int32_t TesselString::StringBuffer::size() const {
    return sizeInBytes;
}

// Example: 33 bytes and n 0 give n 66 and a 67-byte block. A smaller n keeps only the first n
// characters.
int32_t TesselString::StringBuffer::grow(int32_t n) {
    if (n == 0) {
        n = 2 * sizeInBytes;
    }
    char* grown = new char[n + 1];
    const int32_t kept = std::min(textLength(data), n);
    std::memcpy(grown, data, static_cast<size_t>(kept));
    grown[kept] = '\0';
    delete[] data;
    data = grown;
    sizeInBytes = n + 1;
    return n;
}

// ---- Construction and lifetime ------------------------------------------------------

TesselString::TesselString() : buffer(new StringBuffer(defaultCapacity)) {}

// A zero c gives the empty string.
TesselString::TesselString(char c) : buffer(new StringBuffer(defaultCapacity)) {
    buffer->data[0] = c;
    buffer->data[1] = '\0';
}

TesselString::TesselString(int32_t capacity) : buffer(new StringBuffer(capacity)) {}

// With a length, the block has length + 1 zeroed bytes and receives at most length characters:
// ("hello", 3) gives "hel". With a null text, the result is an empty string of that capacity.
TesselString::TesselString(const char* text, int32_t length)
    : buffer(length < 0 ? new StringBuffer(text) : new StringBuffer(length)) {
    if (length >= 0 && text != nullptr) {
        // strncpy stops at the text's end and zero-fills the rest of the range.
        std::strncpy(buffer->data, text, static_cast<size_t>(length));
        buffer->data[length] = '\0';
    }
}

TesselString::TesselString(const TesselString& other) : buffer(other.buffer) {
    buffer->addRef();
}

TesselString& TesselString::operator=(const TesselString& other) {
    // Raising the new block first keeps self-assignment harmless.
    other.buffer->addRef();
    StringBuffer* previous = buffer;
    buffer = other.buffer;
    previous->release();
    return *this;
}

TesselString::~TesselString() {
    buffer->release();
}

// ---- Reading ----------------------------------------------------------------------

int32_t TesselString::length() const {
    // strlen runs only while the cache holds -1. makeWritable and new blocks reset the cache to
    // -1.
    int32_t cached = buffer->length.load(std::memory_order_relaxed);
    if (cached < 0) {
        cached = textLength(buffer->data);
        buffer->length.store(cached, std::memory_order_relaxed);
    }
    return cached;
}

const char* TesselString::text() const {
    return buffer->data;
}

char& TesselString::operator[](int32_t index) {
    return buffer->data[index];
}

const char& TesselString::operator[](int32_t index) const {
    return buffer->data[index];
}

// ---- Comparison and search ---------------------------------------------------------

int TesselString::compare(const TesselString& other) const {
    return std::strcmp(text(), other.text());
}

int32_t TesselString::find(const TesselString& pattern, int32_t start) const {
    // The result counts from the string's start: "abcabc".find("c", 3) returns 5.
    const char* found = std::strstr(text() + start, pattern.text());
    return found == nullptr ? notFound : static_cast<int32_t>(found - text());
}

// The comparison operators return 1 or 0 and follow the virtual compare, so a TesselStringNoCase
// on the left compares without case.
int operator==(const TesselString& a, const TesselString& b) {
    return a.compare(b) == 0 ? 1 : 0;
}

int operator!=(const TesselString& a, const TesselString& b) {
    return a.compare(b) != 0 ? 1 : 0;
}

int operator<(const TesselString& a, const TesselString& b) {
    return a.compare(b) < 0 ? 1 : 0;
}

int operator>(const TesselString& a, const TesselString& b) {
    return a.compare(b) > 0 ? 1 : 0;
}

// ---- Modification -------------------------------------------------------------------

void TesselString::makeWritable() {
    buffer = buffer->makeWritable();
}

TesselString& TesselString::operator+=(const TesselString& other) {
    // Holding the other block keeps its text alive and unchanged even when it is this
    // string's own block (s += s): the shared count makes makeWritable copy first.
    const TesselString appended(other);
    const int32_t otherLength = appended.length();
    const int32_t ownLength = length();
    makeWritable();
    // Always reallocates to the exact total plus a spare byte: "ab" += "cde" calls grow(6) and
    // gives a 7-byte block.
    buffer->grow(ownLength + otherLength + 1);
    // The + 1 also copies the appended text's terminator.
    std::memcpy(buffer->data + ownLength, appended.text(), static_cast<size_t>(otherLength) + 1);
    return *this;
}

TesselString operator+(const TesselString& a, const TesselString& b) {
    TesselString result(a);
    result += b;
    return result;
}

TesselString& TesselString::format(const char* formatText, ...) {
    // Detaches before writing, so other strings sharing the block keep their text.
    makeWritable();
    va_list arguments;
    va_start(arguments, formatText);
    for (;;) {
        va_list attempt;
        // Each attempt consumes its own copy, because a va_list cannot be reused after vsnprintf
        // has read it.
        va_copy(attempt, arguments);
        const int written = std::vsnprintf(buffer->data, static_cast<size_t>(buffer->sizeInBytes),
                                           formatText, attempt);
        va_end(attempt);
        if (written < 0) {
            // A formatting error does not go away with a larger block: leave the text empty.
            buffer->data[0] = '\0';
            break;
        }
        // written excludes the terminator, so output fits when written is at most sizeInBytes - 1.
        // Example: 50 characters in a 33-byte block fail once, grow(0) makes 67 bytes, and the
        // retry fits.
        if (written <= buffer->sizeInBytes - 1) {
            buffer->data[buffer->sizeInBytes - 1] = '\0';
            break;
        }
        buffer->data[0] = '\0';
        buffer->grow(0);
    }
    va_end(arguments);
    return *this;
}

char* TesselString::toLower() {
    // Only ASCII letters change. The returned pointer stays valid until the string next changes or
    // is destroyed.
    makeWritable();
    for (char* c = buffer->data; *c != '\0'; ++c) {
        if (*c >= 'A' && *c <= 'Z') {
            *c = static_cast<char>(*c - 'A' + 'a');
        }
    }
    return buffer->data;
}

char* TesselString::toUpper() {
    makeWritable();
    for (char* c = buffer->data; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
    return buffer->data;
}

// ---- Ranges ---------------------------------------------------------------------------

TesselString::SubString TesselString::sub(int32_t start, int32_t count) {
    return SubString(this, start, count);
}

TesselString::SubString::SubString(TesselString* ownerString, int32_t rangeStart, int32_t rangeCount)
    : owner(ownerString), start(rangeStart), count(rangeCount) {}

TesselString::SubString::operator TesselString() const {
    // strncpy stops at the owner's end and zero-fills, so a range reaching past the text yields
    // only the characters that exist.
    std::unique_ptr<char[]> range(new char[count + 1]);
    std::strncpy(range.get(), owner->text() + start, static_cast<size_t>(count));
    range[count] = '\0';
    return TesselString(range.get());
}

const TesselString& TesselString::SubString::operator=(const TesselString& replacement) {
    const int32_t ownerLength = owner->length();
    const int32_t replacementLength = replacement.length();
    // New length plus terminator, at least defaultCapacity. "hello world" with sub(6, 5) = "there"
    // gives 11 + 5 + 1 - 5 = 12, raised to 32, and the result is "hello there".
    int32_t capacity = ownerLength + replacementLength + 1 - count;
    if (capacity < defaultCapacity) {
        capacity = defaultCapacity;
    }
    // The new block is filled completely before the owner takes it; the old block stays
    // alive until then, so the replacement may even be the owner itself.
    StringBuffer* previous = owner->buffer;
    StringBuffer* rebuilt = new StringBuffer(capacity);
    char* out = rebuilt->data;
    std::memcpy(out, previous->data, static_cast<size_t>(start));
    std::memcpy(out + start, replacement.text(), static_cast<size_t>(replacementLength));
    // strcpy copies the owner's tail together with its terminator.
    std::strcpy(out + start + replacementLength, previous->data + start + count);
    owner->buffer = rebuilt;
    // Other strings that shared the old block keep its unchanged text; only the owner sees the
    // replacement.
    previous->release();
    return replacement;
}
