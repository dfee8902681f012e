#pragma once

#include <cstdint>
#include <string>

// The system's log of service events (Win32: RegisterEventSourceA, ReportEventA,
// DeregisterEventSource; Linux: syslog). An event carries a type, an id and one text.
// Thread-safe: events may be reported from any thread at any time. Ownership: the object
// is process-wide (Default()); it keeps nothing of an event after report() returns.
namespace platform {

// Event types (Win32 values).
constexpr uint16_t eventLogError = 0x0001;
constexpr uint16_t eventLogWarning = 0x0002;
constexpr uint16_t eventLogInformation = 0x0004;

class EventLog {
public:
    virtual ~EventLog() = default;

    // The platform's event log.
    static EventLog& Default();

    // Writes one event with source as its source name (syslog's ident), the given type and
    // id, text as its one insertion string and the raw data. An event that cannot be
    // written is dropped without any output.
    virtual void report(const std::string& source, uint16_t type, uint32_t eventId,
                        const std::string& text, const void* rawData, uint32_t rawDataSize) = 0;
};

}  // namespace platform
