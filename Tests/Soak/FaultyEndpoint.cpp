// A faulty HTTP endpoint on loopback for the fault suite. It records every request's
// outcome (with the body's SHA-256 and the decoded file name) and, by a seeded draw per
// request, answers 500, resets mid-body, or stalls before or during its answer.
//
//   vantrel_faulty_endpoint --record FILE [--port N] [--seed N] [--fail-rate R]
//       [--reset-rate R] [--stall-rate R] [--stall-reply-rate R] [--max-stall-seconds N]
//       [--delayed-answers K --answer-delay-ms N]
//
// Prints "listening <port>" once it accepts connections; runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "DeliveryRecord.h"
#include "EndpointConnection.h"

namespace {

// Connections served at once; beyond it a new connection is closed unanswered.
constexpr int maxConnections = 512;

struct Options {
    std::string recordPath;
    int port = 0;
    uint64_t seed = 1;
    soak::FaultPlan plan;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "vantrel_faulty_endpoint: %s\n", problem);
    std::exit(2);
}

double rate(const char* text) {
    const double value = std::strtod(text, nullptr);
    if (value < 0 || value > 1) usage("a rate is between 0 and 1");
    return value;
}

void parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + name).c_str());
        const char* value = argv[++i];
        if (name == "--record") {
            options.recordPath = value;
        } else if (name == "--port") {
            options.port = std::atoi(value);
        } else if (name == "--seed") {
            options.seed = std::strtoull(value, nullptr, 10);
        } else if (name == "--fail-rate") {
            options.plan.failRate = rate(value);
        } else if (name == "--reset-rate") {
            options.plan.resetRate = rate(value);
        } else if (name == "--stall-rate") {
            options.plan.stallRate = rate(value);
        } else if (name == "--stall-reply-rate") {
            options.plan.stallReplyRate = rate(value);
        } else if (name == "--delayed-answers") {
            options.plan.delayedAnswers = std::atoi(value);
        } else if (name == "--answer-delay-ms") {
            options.plan.answerDelayMilliseconds = std::atoi(value);
        } else if (name == "--max-stall-seconds") {
            options.plan.maxStallSeconds = std::atoi(value);
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    if (options.recordPath.empty()) usage("--record FILE is required");
}

// A listening socket on 127.0.0.1:port (0 picks a free port); -1 on failure.
int listenOnLoopback(int port, int& boundPort) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return -1;
    }
    boundPort = ntohs(address.sin_port);
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    parse(argc, argv, options);
    options.plan.seed(options.seed);
    signal(SIGPIPE, SIG_IGN);

    soak::RecordFile records(options.recordPath);
    if (!records.isOpen()) usage("cannot open the record file");
    int boundPort = 0;
    const int listener = listenOnLoopback(options.port, boundPort);
    if (listener < 0) {
        std::perror("vantrel_faulty_endpoint: listen");
        return 1;
    }
    std::printf("listening %d\n", boundPort);
    std::fflush(stdout);

    std::atomic<int> active{0};
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            std::perror("vantrel_faulty_endpoint: accept");
            return 1;
        }
        if (active.load() >= maxConnections) {
            close(connection);
            continue;
        }
        ++active;
        std::thread([connection, &options, &records, &active] {
            soak::serveConnection(connection, options.plan, records);
            --active;
        }).detach();
    }
}
