/*
 * Runs a cpp-httplib server on a loopback ephemeral port in its own thread, with all shared state
 * guarded by one mutex. Each POST, whatever its path, is copied, answered through the current
 * handler and only then appended to the request list.
 */
#include "RecordingServer.h"

#include <stdexcept>

#include "ChildProcess.h"

std::string ReceivedRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

RecordingServer::RecordingServer() {
    handler = [](const ReceivedRequest&) { return Reply{}; };
    server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest copy;
        copy.method = request.method;
        copy.target = request.target;
        copy.path = request.path;
        copy.headers = request.headers;
        copy.body = request.body;
        // The handler is copied under the lock and called without it. A slow handler therefore
        // does not block setHandler or requests(), and a handler may call them itself.
        std::function<Reply(const ReceivedRequest&)> decide;
        {
            std::lock_guard<std::mutex> guard(lock);
            decide = handler;
        }
        const Reply reply = decide(copy);
        {
            std::lock_guard<std::mutex> guard(lock);
            received.push_back(copy);
        }
        response.status = reply.status;
        response.set_content(reply.body, "text/plain");
    });
    boundPort = server.bind_to_any_port("127.0.0.1");
    if (boundPort <= 0) throw std::runtime_error("cannot bind the test server");
    serverThread = std::thread([this] { server.listen_after_bind(); });
    // Waits up to the default ten seconds for the listener thread to start; the result is ignored.
    eventually([this] { return server.is_running(); });
}

RecordingServer::~RecordingServer() {
    // stop must come first: listen_after_bind blocks until it is called, so joining earlier would
    // hang.
    server.stop();
    serverThread.join();
}

std::string RecordingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
}

void RecordingServer::setHandler(std::function<Reply(const ReceivedRequest&)> newHandler) {
    std::lock_guard<std::mutex> guard(lock);
    handler = std::move(newHandler);
}

void RecordingServer::setReply(const Reply& reply) {
    setHandler([reply](const ReceivedRequest&) { return reply; });
}

std::vector<ReceivedRequest> RecordingServer::requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

size_t RecordingServer::requestCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
}

bool RecordingServer::waitForRequests(size_t count, std::chrono::milliseconds deadline) const {
    return eventually([&] { return requestCount() >= count; }, deadline);
}
