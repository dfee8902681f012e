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

    // Checks and takes the URL (scheme, host, port, path and query). False with
    // errorDescription() set when it cannot be used.
    virtual bool open(const std::string& url) = 0;

    // Sends a POST with exactly the given extra header lines and the whole remaining
    // content of body (Content-Length = its size), then reads the status and the first
    // block (at least 64 KiB) of the response. https is verified against the system's
    // certificate authorities. An exchange that makes no progress for the time-out is
    // aborted. False with errorDescription() set on any transport error.
    virtual bool send(const std::vector<std::string>& headers, ReadableFile& body) = 0;

    virtual uint32_t statusCode() const = 0;
    // The start of the response body as received (may hold NUL bytes).
    virtual const std::string& responseStart() const = 0;
    // The description of the last transport error, ended by a line end.
    virtual const std::string& errorDescription() const = 0;
};

}  // namespace platform
