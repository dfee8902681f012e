#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

// What the faulty endpoint writes about one request: one line per outcome in an
// append-only record file, so the scenario driver can tell what every target accepted.
//
// Line layout (blank-separated):
//   <monotonic ns> <outcome> <body bytes> <sha256 hex> <name hex> <canonical> <held ms>
// outcome: A accepted (200 sent), F failed (500 sent), R reset mid-body,
//          S stalled without answering, H stalled mid-response, E broken request.
// name hex: the decoded "filename" query value as hexadecimal bytes ("-" when absent).
// canonical: 1 when the query value is exactly the encoding of the decoded name.
// held ms: how long a stalled exchange was held before the client gave up (0 otherwise).
namespace soak {

// A SHA-256 digest computed piecewise over a body as it arrives.
class BodyDigest {
public:
    BodyDigest();
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    void add(const char* bytes, size_t count);
    // The digest of everything added, as 64 lower-case hexadecimal digits.
    std::string finishHex();

private:
    EVP_MD_CTX* context;
};

// The "filename" value of a request target, decoded ('+' is a blank, %XX a byte).
struct QueryName {
    bool present = false;
    std::string bytes;
    // True when re-encoding the bytes gives back exactly the text that was sent.
    bool canonical = false;
};

// Finds and decodes the last "filename=" parameter of a request target.
QueryName decodeFileNameQuery(const std::string& target);

// The encoding the forwarder applies: digits, letters and '_' kept, blank as '+',
// every other byte as %XX with upper-case hexadecimal digits.
std::string encodeName(const std::string& bytes);

// Appends records to the record file; each record is a single write, so lines from
// concurrent connections never interleave and a killed endpoint leaves whole lines.
class RecordFile {
public:
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool isOpen() const { return descriptor >= 0; }
    void write(char outcome, uint64_t bodyBytes, const std::string& digestHex,
               const QueryName& name, uint64_t heldMilliseconds);

private:
    int descriptor = -1;
};

// CLOCK_MONOTONIC in nanoseconds, the clock the driver's time.monotonic() reads.
uint64_t monotonicNanoseconds();

}  // namespace soak
