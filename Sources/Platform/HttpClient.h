#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"

// One HTTP POST of a file to a URL, as the forwarder's submission makes it. Each
// exchange is used once, on one thread; nothing is shared between exchanges.
// Transport errors never throw: they come back as false with a description.
namespace platform {

// Process-wide start-up and release of the network stack, around the forwarder's loop.
void startNetworking();
void stopNetworking();

class HttpExchange {
public:
    virtual ~HttpExchange() = default;

    // A new exchange whose requests carry agent as User-Agent.
    static std::unique_ptr<HttpExchange> Create(const std::string& agent);

    // Checks and takes the URL (scheme, host, port, path and query). Only http and https
    // are accepted; a user name or password written into the URL is dropped and never
    // sent. False with errorDescription() set when the URL cannot be used.
    virtual bool open(const std::string& url) = 0;

    // Sends a POST to the opened URL with exactly the given extra header lines (no
    // "Expect: 100-continue") and the content of body, a file freshly opened and so read
    // from its start, streamed in bounded chunks: Content-Length is its size when the
    // send begins, and a file that ends earlier fails the exchange. Then reads the status
    // and the first block (up to 64 KiB; the rest is read and discarded) of the response.
    // Proxies come from the environment; https is verified against the system's
    // certificate authorities and never falls back to plain http. Connecting, and any
    // stretch without progress, are limited to 60 s (VANTREL_HTTP_TIMEOUT seconds when
    // set). Any status counts as a completed exchange. False with errorDescription() set
    // on any transport error or when the file cannot be read.
    virtual bool send(const std::vector<std::string>& headers, ReadableFile& body) = 0;

    virtual uint32_t statusCode() const = 0;
    // The start of the response body as received (may hold NUL bytes).
    virtual const std::string& responseStart() const = 0;
    // The description of the last transport error, ended by a line end.
    virtual const std::string& errorDescription() const = 0;
};

}  // namespace platform
