#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One request as the server received it.
struct ReceivedRequest {
    std::string method;
    std::string target;  // path and raw query, exactly as on the request line
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const;
};

// What the server answers to one request.
struct Reply {
    int status = 200;
    std::string body = "OK";
};

// A real HTTP server on 127.0.0.1 (an ephemeral port) that records every request and
// answers through a replaceable handler (200 "OK" by default). Thread-safe.
class RecordingServer {
public:
    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    int port() const { return boundPort; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "/in") const;

    // Decides the reply for each request from now on (called on the server's threads).
    void setHandler(std::function<Reply(const ReceivedRequest&)> handler);
    void setReply(const Reply& reply);

    std::vector<ReceivedRequest> requests() const;
    size_t requestCount() const;
    // Waits until at least count requests arrived; false at the deadline.
    bool waitForRequests(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    httplib::Server server;
    std::thread serverThread;
    int boundPort = 0;
    mutable std::mutex lock;
    std::vector<ReceivedRequest> received;
    std::function<Reply(const ReceivedRequest&)> handler;
};
