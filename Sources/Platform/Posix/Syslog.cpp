// The event log as syslog: the event's source becomes syslog's ident and its type the
// priority, so `journalctl -t <source>` shows a service's events.
#include <syslog.h>

#include <mutex>

#include "EventLog.h"

namespace platform {
namespace {

int priorityOf(uint16_t type) {
    switch (type) {
        case eventLogError:
            return LOG_ERR;
        case eventLogWarning:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// syslog keeps one ident per process, so each event opens and closes it under a lock.
// The event id and raw data have no place in a syslog line and are not written.
class Syslog final : public EventLog {
public:
    void report(const std::string& source, uint16_t type, uint32_t, const std::string& text,
                const void*, uint32_t) override {
        std::lock_guard<std::mutex> guard(lock);
        // openlog keeps the pointer, so the ident lives in a member until closelog.
        ident = source;
        ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
        ::syslog(LOG_DAEMON | priorityOf(type), "%s", text.c_str());
        ::closelog();
    }

private:
    std::mutex lock;
    std::string ident;
};

}  // namespace

EventLog& EventLog::Default() {
    static Syslog log;
    return log;
}

}  // namespace platform
