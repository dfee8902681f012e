#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "DeliveryRecord.h"

// One connection of the faulty endpoint: reads a POST, applies the fault the plan draws
// for it, records the outcome, and closes. Only a complete body that was answered with
// 200 counts as accepted; it is recorded before the answer goes out, so a forwarder can
// never have seen the acceptance before the record exists.
namespace soak {

enum class Fault {
    none,           // read the body, record it, answer 200 "OK"
    failure,        // read the body, answer 500
    resetMidBody,   // read about half of the body, then reset the connection
    stallSilent,    // read the body, then never answer
    stallMidReply,  // read the body, send the start of a 200 header block, then stall
};

// The seeded random choice of a fault for each request, shared by all connections.
class FaultPlan {
public:
    double failRate = 0;
    double resetRate = 0;
    double stallRate = 0;
    double stallReplyRate = 0;
    // How long a stalled exchange is held at most, for a client that never gives up.
    int maxStallSeconds = 600;
    // The first delayedAnswers requests are answered only after answerDelayMilliseconds:
    // the forwarder's one thread is held in that exchange meanwhile.
    int delayedAnswers = 0;
    int answerDelayMilliseconds = 0;

    void seed(uint64_t value) { random.seed(value); }
    Fault draw();
    // How long to wait before answering the next request (0 for most).
    int nextAnswerDelay();

private:
    std::mutex lock;
    std::mt19937_64 random{1};
    int answersDelayed = 0;
};

// Serves one accepted connection to its end and closes the descriptor.
void serveConnection(int descriptor, FaultPlan& plan, RecordFile& records);

}  // namespace soak
