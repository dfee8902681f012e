// The benchmark's receiving endpoint: an HTTP server on 127.0.0.1 that accepts POST and
// PUT on any path, counts the body's bytes without keeping them, answers 200 "OK", and
// appends one line per request to a log file:
//
//     <CLOCK_REALTIME ns when the last body byte arrived> <body bytes> <filename query value>
//
// The log is written with one write(2) per request, so a reader sees whole lines as soon
// as each request is complete. The chosen port is printed on standard output, alone on
// its line, once the socket listens. SIGTERM or SIGINT ends the server.
//
// Usage: vantrel_bench_endpoint --log FILE [--threads N]

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Options given on the command line.
struct EndpointOptions {
    std::string logPath;
    unsigned threads = 8;
};

// Nanoseconds of the shared wall clock; other processes stamp their events with the same
// clock, so the driver can subtract the two.
int64_t realtimeNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Appends whole lines to the request log, one write per line, from any worker thread.
class RequestLog {
public:
    explicit RequestLog(const std::string& path)
        : descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)) {}
    ~RequestLog() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }

    void record(int64_t arrivalNs, uint64_t bytes, const std::string& filename) {
        std::string line = std::to_string(arrivalNs) + ' ' + std::to_string(bytes) + ' ' + filename + '\n';
        // O_APPEND makes each write land whole at the end, whatever the other threads do.
        if (::write(descriptor_, line.data(), line.size()) < 0) {
            std::perror("endpoint: log write");
        }
    }

private:
    int descriptor_;
};

bool parseOptions(int argc, char** argv, EndpointOptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--log" && i + 1 < argc) {
            options.logPath = argv[++i];
        } else if (argument == "--threads" && i + 1 < argc) {
            options.threads = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return !options.logPath.empty() && options.threads > 0;
}

// The server that the signal thread stops; set once it is bound.
std::atomic<httplib::Server*> runningServer{nullptr};

// Stops the listening loop from a dedicated thread: Server::stop is not signal-safe.
void stopOnSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        sigwait(&signals, &received);
        if (httplib::Server* server = runningServer.load()) server->stop();
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    EndpointOptions options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --log FILE [--threads N]\n", argv[0]);
        return 2;
    }
    RequestLog log(options.logPath);
    if (!log.isOpen()) {
        std::perror("endpoint: cannot open the log");
        return 1;
    }
    stopOnSignals();

    httplib::Server server;
    const unsigned threads = options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_tcp_nodelay(true);
    // Like common servers, let a client that keeps its connection send many requests on it.
    server.set_keep_alive_max_count(100);

    // Counts the body as it streams in, then stamps the arrival of its last byte.
    httplib::Server::HandlerWithContentReader receive =
        [&log](const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& readContent) {
            uint64_t bytes = 0;
            readContent([&bytes](const char*, size_t length) {
                bytes += length;
                return true;
            });
            const int64_t arrivalNs = realtimeNanoseconds();
            log.record(arrivalNs, bytes, request.get_param_value("filename"));
            response.set_content("OK", "text/plain");
        };
    server.Post(R"(/.*)", receive);
    server.Put(R"(/.*)", receive);

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) {
        std::fprintf(stderr, "endpoint: cannot bind 127.0.0.1\n");
        return 1;
    }
    runningServer.store(&server);
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
