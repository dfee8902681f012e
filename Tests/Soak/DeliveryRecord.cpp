/*
 * Builds the pieces of one record line. A SHA-256 of a request body is fed in pieces through an
 * OpenSSL digest context. The last filename parameter of a request target is decoded and checked
 * for whether re-encoding gives back the sent text. Each record goes to an append-only file as a
 * single write. Lines start with a CLOCK_MONOTONIC timestamp in nanoseconds, and names and digests
 * are stored as lower-case hex so that blanks and control bytes cannot split a field.
 */
#include "DeliveryRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace soak {
namespace {

// Upper-case digits for %XX escapes; the decoder accepts both cases, so "%2f" decodes to '/' but
// re-encodes as "%2F" and is then marked not canonical.
const char hexDigits[] = "0123456789ABCDEF";
const char lowerHexDigits[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first: byte 0xAB gives "ab".
std::string toHex(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += lowerHexDigits[byte >> 4];
        text += lowerHexDigits[byte & 0xF];
    }
    return text;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// The bytes encodeName passes through unchanged; every other byte except the blank is escaped.
bool isKept(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || byte == '_';
}

}  // namespace

BodyDigest::BodyDigest() : context(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
}

BodyDigest::~BodyDigest() { EVP_MD_CTX_free(context); }

void BodyDigest::add(const char* bytes, size_t count) {
    EVP_DigestUpdate(context, bytes, count);
}

// Finalizes the context, so add must not be called after this; SHA-256 yields 32 bytes, hence 64
// hex digits.
std::string BodyDigest::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return toHex(std::string(reinterpret_cast<char*>(digest), length));
}

std::string encodeName(const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        if (isKept(byte)) {
            text += static_cast<char>(byte);
        } else if (byte == ' ') {
            text += '+';
        } else {
            text += '%';
            text += hexDigits[byte >> 4];
            text += hexDigits[byte & 0xF];
        }
    }
    return text;
}

QueryName decodeFileNameQuery(const std::string& target) {
    QueryName result;
    size_t at = std::string::npos;
    // Scans every occurrence and keeps the last one preceded by '?' or '&', so "x_filename="
    // inside another parameter name is not taken, nor is a match at position 0.
    for (size_t from = 0; (from = target.find("filename=", from)) != std::string::npos; ++from) {
        if (from > 0 && (target[from - 1] == '?' || target[from - 1] == '&')) at = from;
    }
    if (at == std::string::npos) return result;
    const size_t start = at + 9;
    const size_t end = target.find('&', start);
    // The value runs to the next '&' or to the end of the target.
    const std::string sent = target.substr(start, end == std::string::npos ? end : end - start);
    result.present = true;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '+') {
            result.bytes += ' ';
        } else if (sent[i] == '%' && i + 2 < sent.size() && hexValue(sent[i + 1]) >= 0 &&
                   hexValue(sent[i + 2]) >= 0) {
            // Two valid hex digits become one byte; a '%' not followed this way is kept as a
            // literal character.
            result.bytes += static_cast<char>(hexValue(sent[i + 1]) * 16 + hexValue(sent[i + 2]));
            i += 2;
        } else {
            result.bytes += sent[i];
        }
    }
    // Sent "a+b%2Fc" decodes to "a b/c", which encodes back to the same text, so it is canonical;
    // "a%20b" decodes to "a b" but re-encodes as "a+b", so it is not.
    result.canonical = encodeName(result.bytes) == sent;
    return result;
}

RecordFile::RecordFile(const std::string& path)
    : descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}

RecordFile::~RecordFile() {
    if (descriptor >= 0) close(descriptor);
}

void RecordFile::write(char outcome, uint64_t bodyBytes, const std::string& digestHex,
                       const QueryName& name, uint64_t heldMilliseconds) {
    char head[96];
    std::snprintf(head, sizeof head, "%llu %c %llu ",
                  static_cast<unsigned long long>(monotonicNanoseconds()), outcome,
                  static_cast<unsigned long long>(bodyBytes));
    std::string line = head;
    // An empty digest (reset or broken requests) is written as "-" so every line keeps seven
    // fields.
    line += digestHex.empty() ? "-" : digestHex;
    line += ' ';
    // Absent is "-", present but empty is ".", otherwise the decoded bytes in hex, so the field is
    // never empty and never holds a blank.
    line += name.present ? (name.bytes.empty() ? "." : toHex(name.bytes)) : "-";
    line += name.canonical ? " 1 " : " 0 ";
    line += std::to_string(heldMilliseconds);
    line += '\n';
    // One write of the whole line: O_APPEND keeps concurrent lines whole.
    if (::write(descriptor, line.data(), line.size()) < 0) std::perror("record");
}

uint64_t monotonicNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds scaled to nanoseconds plus the nanosecond part.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace soak
