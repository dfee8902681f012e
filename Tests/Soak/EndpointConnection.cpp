/*
 * Serves one HTTP request per connection for the fault endpoint. A buffered reader pulls in the
 * header block, parseHead picks out the target and the body-framing headers, and readBody feeds
 * the body, by length or by chunks, into a BodyDigest. FaultPlan is shared under a mutex by every
 * connection thread; it picks the fault before the body is read and hands out the start-up answer
 * delays. serveConnection writes exactly one record line per parsed request and answers, resets or
 * stalls according to the fault. A request whose head cannot be read or parsed is closed with no
 * record.
 */
#include "EndpointConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace soak {
namespace {

// Cap on buffered bytes while waiting for a CR LF terminator, applied by readHead and readLine
// alike.
constexpr size_t maxHeaderBytes = 64 * 1024;
// A client that sends nothing for this long is given up on.
constexpr int idleMilliseconds = 120 * 1000;

// The request line and the headers the endpoint looks at.
struct RequestHead {
    std::string target;
    bool hasLength = false;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool expectsContinue = false;
};

// Reads from the socket with a buffer, so bytes past the header block are kept for the body.
class SocketReader {
public:
    explicit SocketReader(int socket) : descriptor(socket) {}

    // Reads more bytes into the buffer; false at the end of the stream, on an error or idle.
    bool fill() {
        struct pollfd waiting {descriptor, POLLIN, 0};
        // Waiting at most idleMilliseconds before each recv lets a silent client end the read
        // rather than hold the thread; a poll error and a time-out both report false.
        if (poll(&waiting, 1, idleMilliseconds) <= 0) return false;
        char chunk[64 * 1024];
        const ssize_t count = recv(descriptor, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        buffered.append(chunk, static_cast<size_t>(count));
        return true;
    }

    // The header block up to and without the blank line; false when it never completes.
    bool readHead(std::string& head) {
        for (;;) {
            const size_t end = buffered.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = buffered.substr(0, end);
                buffered.erase(0, end + 4);
                return true;
            }
            // The size check runs only after a search failed, so a header block over 64 KiB with
            // no blank line ends the request.
            if (buffered.size() > maxHeaderBytes || !fill()) return false;
        }
    }

    // Takes up to count buffered bytes (reading more when none are buffered).
    std::string take(uint64_t count) {
        // Returns an empty string only when nothing is buffered and no more bytes arrive, which
        // callers treat as a broken stream; it may return fewer than count bytes.
        if (buffered.empty() && !fill()) return std::string();
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(count, buffered.size()));
        std::string part = buffered.substr(0, taken);
        buffered.erase(0, taken);
        return part;
    }

    // One line ended by CR LF (used for chunk sizes); false when it never completes.
    bool readLine(std::string& line) {
        for (;;) {
            const size_t end = buffered.find("\r\n");
            if (end != std::string::npos) {
                line = buffered.substr(0, end);
                buffered.erase(0, end + 2);
                return true;
            }
            if (buffered.size() > maxHeaderBytes || !fill()) return false;
        }
    }

private:
    int descriptor;
    std::string buffered;
};

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool parseHead(const std::string& head, RequestHead& request) {
    // The head has no trailing CR LF because readHead drops the blank line, so the last line ends
    // at head.size().
    const size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstBlank = requestLine.find(' ');
    const size_t lastBlank = requestLine.rfind(' ');
    // Needs at least two blanks: "POST /in?filename=a HTTP/1.1" yields the target
    // "/in?filename=a".
    if (firstBlank == std::string::npos || lastBlank == firstBlank) return false;
    request.target = requestLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    size_t at = lineEnd;
    while (at < head.size()) {
        // at points at the CR LF ending the previous line, so skipping two bytes starts the next
        // one; lines without a colon are ignored.
        const size_t start = at + 2;
        const size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = lowerCase(trimmed(line.substr(0, colon)));
            const std::string value = lowerCase(trimmed(line.substr(colon + 1)));
            if (name == "content-length") {
                request.hasLength = true;
                // Values are already lower-cased and trimmed; a value that is not a number parses
                // as 0, and a later header of the same name overrides an earlier one.
                request.contentLength = std::strtoull(value.c_str(), nullptr, 10);
            } else if (name == "transfer-encoding") {
                request.chunked = value.find("chunked") != std::string::npos;
            } else if (name == "expect") {
                request.expectsContinue = value == "100-continue";
            }
        }
        at = end;
    }
    return true;
}

void sendAll(int descriptor, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed or zero-byte send
        // abandons the rest of the bytes.
        const ssize_t count = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += static_cast<size_t>(count);
    }
}

// Reads the body into the digest; stops after limit bytes. False when the stream broke.
bool readBody(SocketReader& reader, const RequestHead& request, uint64_t limit,
              BodyDigest& digest, uint64_t& received) {
    if (!request.chunked) {
        // Without a Content-Length header contentLength is 0 and nothing is read; with length 1000
        // and limit 500, 500 bytes are read and the rest stays unread.
        const uint64_t wanted = std::min(request.contentLength, limit);
        while (received < wanted) {
            const std::string part = reader.take(wanted - received);
            if (part.empty()) return false;
            digest.add(part.data(), part.size());
            received += part.size();
        }
        return true;
    }
    for (;;) {
        std::string sizeLine;
        if (!reader.readLine(sizeLine)) return false;
        // Chunk sizes are hex; strtoull stops at a ';' extension, and an unparsable line reads as
        // 0, the last chunk.
        uint64_t chunkLeft = std::strtoull(sizeLine.c_str(), nullptr, 16);
        if (chunkLeft == 0) {
            std::string trailer;
            // Discards trailer lines up to the blank one; the body counts as complete even if the
            // trailer never ends.
            while (reader.readLine(trailer) && !trailer.empty()) {
            }
            return true;
        }
        while (chunkLeft > 0) {
            // At the limit the rest of the chunk stays unread and the body is reported as intact,
            // which the reset fault relies on.
            if (received >= limit) return true;
            const std::string part = reader.take(std::min(chunkLeft, limit - received));
            if (part.empty()) return false;
            digest.add(part.data(), part.size());
            received += part.size();
            chunkLeft -= part.size();
        }
        std::string lineEnd;
        // Consumes the CR LF that follows each chunk's data.
        if (!reader.readLine(lineEnd)) return false;
    }
}

// Holds the connection without answering until the client closes it (or the plan's
// limit passes); returns how long it was held, in milliseconds.
uint64_t holdUntilClientCloses(int descriptor, int maxSeconds) {
    const uint64_t start = monotonicNanoseconds();
    const uint64_t limit = start + static_cast<uint64_t>(maxSeconds) * 1000000000ull;
    for (;;) {
        const uint64_t now = monotonicNanoseconds();
        if (now >= limit) break;
        struct pollfd waiting {descriptor, POLLIN, 0};
        // Polls in slices of at most one second so the deadline is rechecked even while the client
        // stays silent.
        const int ready = poll(&waiting, 1, static_cast<int>(std::min<uint64_t>((limit - now) / 1000000, 1000)));
        if (ready < 0) break;
        if (ready == 0) continue;
        char discard[4096];
        // Any bytes the client still sends are discarded; end of stream or an error means the
        // client gave up.
        if (recv(descriptor, discard, sizeof discard, 0) <= 0) break;
    }
    // A client closing 2.5 s into the hold gives 2500.
    return (monotonicNanoseconds() - start) / 1000000;
}

// Closes with a reset instead of an orderly end: SO_LINGER with a zero time-out.
void resetConnection(int descriptor) {
    // l_onoff 1 with l_linger 0 makes close send a RST and drop any unsent data.
    struct linger abortive {1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(descriptor);
}

}  // namespace

Fault FaultPlan::draw() {
    // The generator and the counter are shared by all connection threads, and std::mt19937_64 is
    // not safe for concurrent use.
    std::lock_guard<std::mutex> guard(lock);
    const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    // Cumulative bands in fixed order: with resetRate 0.1 and stallRate 0.2, a roll of 0.25 falls
    // in [0.1, 0.3) and gives stallSilent; rolls past the sum of all four rates give none.
    double bound = resetRate;
    if (roll < bound) return Fault::resetMidBody;
    if (roll < (bound += stallRate)) return Fault::stallSilent;
    if (roll < (bound += stallReplyRate)) return Fault::stallMidReply;
    if (roll < (bound += failRate)) return Fault::failure;
    return Fault::none;
}

int FaultPlan::nextAnswerDelay() {
    std::lock_guard<std::mutex> guard(lock);
    // Only requests whose whole body was read reach this, so resets and broken requests do not use
    // up the delayedAnswers count.
    if (answersDelayed >= delayedAnswers) return 0;
    ++answersDelayed;
    return answerDelayMilliseconds;
}

void serveConnection(int descriptor, FaultPlan& plan, RecordFile& records) {
    SocketReader reader(descriptor);
    std::string head;
    RequestHead request;
    // Nothing is recorded here because no target, and so no name, is known.
    if (!reader.readHead(head) || !parseHead(head, request)) {
        close(descriptor);
        return;
    }
    const QueryName name = decodeFileNameQuery(request.target);
    // The fault is drawn before the body is read, so a reset can stop partway through it.
    const Fault fault = plan.draw();
    // Sent before reading so a client waiting for 100 Continue starts the body; it goes out for
    // every fault, including a reset.
    if (request.expectsContinue) sendAll(descriptor, "HTTP/1.1 100 Continue\r\n\r\n");

    BodyDigest digest;
    uint64_t received = 0;
    if (fault == Fault::resetMidBody) {
        // About half of the declared length is read, for example 500 of 1000 bytes, and the record
        // shows what actually arrived.
        readBody(reader, request, request.contentLength / 2, digest, received);
        records.write('R', received, std::string(), name, 0);
        resetConnection(descriptor);
        return;
    }
    if (!readBody(reader, request, UINT64_MAX, digest, received)) {
        records.write('E', received, std::string(), name, 0);
        close(descriptor);
        return;
    }
    const std::string digestHex = digest.finishHex();
    // poll with no descriptors acts as a sleep of delay milliseconds, placed after the body and
    // before the record and the answer.
    if (const int delay = plan.nextAnswerDelay()) poll(nullptr, 0, delay);
    switch (fault) {
        case Fault::failure:
            // Recorded before the 500 goes out, like the 200 below, so the record exists by the
            // time the client sees the answer.
            records.write('F', received, digestHex, name, 0);
            sendAll(descriptor,
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 6\r\nConnection: close\r\n\r\nFAILED");
            break;
        case Fault::stallSilent:
            // The record is written only after the hold ends, since its last field is the time
            // held.
            records.write('S', received, digestHex, name,
                          holdUntilClientCloses(descriptor, plan.maxStallSeconds));
            break;
        case Fault::stallMidReply:
            // A truncated header line: the client holds a partial header block whose end never
            // arrives.
            sendAll(descriptor, "HTTP/1.1 200 OK\r\nContent-Ty");
            records.write('H', received, digestHex, name,
                          holdUntilClientCloses(descriptor, plan.maxStallSeconds));
            break;
        default:
            records.write('A', received, digestHex, name, 0);
            sendAll(descriptor,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nOK");
            break;
    }
    // Ending the send side first lets the answer drain before the descriptor closes.
    shutdown(descriptor, SHUT_WR);
    close(descriptor);
}

}  // namespace soak
