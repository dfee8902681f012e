#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HttpClient.h"
#include "LastError.h"

namespace platform {
namespace {

// How much of a response body is kept; the rest is read and discarded.
constexpr size_t responseKeepLimit = 64 * 1024;
// Seconds allowed for connecting, and for an exchange to make no progress at all.
constexpr long defaultTimeoutSeconds = 60;
constexpr long longestTimeoutSeconds = 24 * 60 * 60;
const char* const timeoutVariable = "VANTREL_HTTP_TIMEOUT";

struct EasyHandleCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleCleanup>;

struct UrlHandleCleanup {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleCleanup>;

struct HeaderListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

struct CurlTextCleanup {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextCleanup>;

// The time-out in whole seconds: VANTREL_HTTP_TIMEOUT when it holds a positive number
// (the fault tests shorten it), otherwise 60.
long timeoutSeconds() {
    const char* text = std::getenv(timeoutVariable);
    if (!text || *text < '0' || *text > '9') return defaultTimeoutSeconds;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds <= 0 || seconds > longestTimeoutSeconds) {
        return defaultTimeoutSeconds;
    }
    return seconds;
}

// The body of one upload: the file, how much of it is still to go, and why reading it
// stopped early (0: it did not; -1: the file ended before its announced size; else errno).
struct UploadSource {
    ReadableFile* file;
    uint64_t remaining;
    int failure;
};

// libcurl's read callback: fills curl's upload buffer (at most its size, so memory stays
// bounded whatever the file's size) with the next bytes of the file.
size_t readBody(char* buffer, size_t size, size_t count, void* userData) noexcept {
    auto* source = static_cast<UploadSource*>(userData);
    const uint64_t wanted =
        std::min<uint64_t>(static_cast<uint64_t>(size) * count, source->remaining);
    if (wanted == 0) return 0;
    const int64_t delivered = source->file->read(buffer, wanted);
    if (delivered <= 0) {
        source->failure = delivered < 0 ? static_cast<int>(lastError()) : -1;
        return CURL_READFUNC_ABORT;
    }
    source->remaining -= static_cast<uint64_t>(delivered);
    return static_cast<size_t>(delivered);
}

// Watches an exchange for progress: it is stalled once no byte went out or came in for
// the whole time-out. (curl's own low-speed check averages over a window of several
// seconds, so a transfer that stops after a burst would run on well past the time-out.)
struct ProgressWatch {
    std::chrono::seconds timeout;
    std::chrono::steady_clock::time_point lastProgress;
    curl_off_t received;
    curl_off_t sent;
    bool stalled;
};

// libcurl's progress callback, called at least once a second while the exchange runs:
// aborts it when it has stalled.
int watchProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t,
                  curl_off_t sent) noexcept {
    auto* watch = static_cast<ProgressWatch*>(userData);
    const auto now = std::chrono::steady_clock::now();
    if (received != watch->received || sent != watch->sent) {
        watch->received = received;
        watch->sent = sent;
        watch->lastProgress = now;
        return 0;
    }
    watch->stalled = now - watch->lastProgress >= watch->timeout;
    return watch->stalled ? 1 : 0;
}

// libcurl's write callback: keeps the first responseKeepLimit bytes of the response body
// and consumes the rest unseen, so the exchange still runs to its end.
size_t keepResponseStart(char* data, size_t size, size_t count, void* userData) noexcept {
    auto* kept = static_cast<std::string*>(userData);
    const size_t length = size * count;
    if (kept->size() < responseKeepLimit) {
        try {
            kept->append(data, std::min(length, responseKeepLimit - kept->size()));
        } catch (...) {
            return 0;  // Out of memory: curl ends the exchange with a write error.
        }
    }
    return length;
}

// One HTTP POST over libcurl, with its own easy handle (and so its own connection).
class CurlHttpExchange final : public HttpExchange {
public:
    explicit CurlHttpExchange(const std::string& agentText) : agent(agentText) {}

    bool open(const std::string& url) override {
        requestUrl.clear();
        description.clear();
        UrlHandle parsed(curl_url());
        if (!parsed) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        if (code != CURLUE_OK) return fail(curl_url_strerror(code));

        char* schemeText = nullptr;
        code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &schemeText, 0);
        if (code != CURLUE_OK) return fail(curl_url_strerror(code));
        const CurlText scheme(schemeText);
        if (strcasecmp(scheme.get(), "http") != 0 && strcasecmp(scheme.get(), "https") != 0) {
            return fail("Unsupported protocol " + std::string(scheme.get()) +
                        ": only http and https are used");
        }

        // Credentials written into the URL are never sent.
        for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
            code = curl_url_set(parsed.get(), part, nullptr, 0);
            if (code != CURLUE_OK) return fail(curl_url_strerror(code));
        }
        char* urlText = nullptr;
        code = curl_url_get(parsed.get(), CURLUPART_URL, &urlText, 0);
        if (code != CURLUE_OK) return fail(curl_url_strerror(code));
        requestUrl = CurlText(urlText).get();
        return true;
    }

    bool send(const std::vector<std::string>& headers, ReadableFile& body) override {
        status = 0;
        response.clear();
        description.clear();
        if (requestUrl.empty()) return fail("No URL has been opened for this request");
        FileIdentity identity;
        if (!body.identity(identity)) return failReading(static_cast<int>(lastError()));

        EasyHandle easy(curl_easy_init());
        if (!easy) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
        HeaderList headerList;
        for (const std::string& header : headers) {
            if (!appendHeader(headerList, header.c_str())) {
                return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            }
        }
        // No "Expect: 100-continue": the body follows the headers at once.
        if (!appendHeader(headerList, "Expect:")) {
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }

        UploadSource source{&body, identity.size, 0};
        char errorBuffer[CURL_ERROR_SIZE] = {};
        const long timeout = timeoutSeconds();
        ProgressWatch watch{std::chrono::seconds(timeout), {}, 0, 0, false};
        CURL* handle = easy.get();
        CURLcode code = CURLE_OK;
        // Each option is set in turn; the first failure stops the rest.
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
        };
        set(CURLOPT_ERRORBUFFER, errorBuffer);
        set(CURLOPT_URL, requestUrl.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(identity.size));
        set(CURLOPT_READFUNCTION, readBody);
        set(CURLOPT_READDATA, &source);
        set(CURLOPT_HTTPHEADER, headerList.get());
        set(CURLOPT_USERAGENT, agent.c_str());
        set(CURLOPT_WRITEFUNCTION, keepResponseStart);
        set(CURLOPT_WRITEDATA, &response);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(CURLOPT_CONNECTTIMEOUT, timeout);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, watchProgress);
        set(CURLOPT_XFERINFODATA, &watch);
        if (code == CURLE_OK) {
            watch.lastProgress = std::chrono::steady_clock::now();
            code = curl_easy_perform(handle);
        }

        if (source.failure != 0) return failReading(source.failure);
        if (watch.stalled) {
            return fail("Operation timed out: nothing was sent or received for " +
                        std::to_string(timeout) + " seconds");
        }
        if (code != CURLE_OK) return fail(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        long responseCode = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
        status = static_cast<uint32_t>(responseCode);
        return true;
    }

    uint32_t statusCode() const override { return status; }
    const std::string& responseStart() const override { return response; }
    const std::string& errorDescription() const override { return description; }

private:
    static bool appendHeader(HeaderList& list, const char* header) {
        // curl_slist_append returns the list's head, which is new only for an empty list.
        curl_slist* head = curl_slist_append(list.get(), header);
        if (!head) return false;
        list.release();
        list.reset(head);
        return true;
    }

    bool fail(const std::string& text) {
        description = text + "\n";
        return false;
    }

    // failure: an errno value, or -1 for a file that ended before its announced size.
    bool failReading(int failure) {
        if (failure < 0) return fail("The file became shorter while it was being sent");
        return fail("Unable to read the file: " + errorText(static_cast<uint32_t>(failure)));
    }

    std::string agent;
    std::string requestUrl;
    uint32_t status = 0;
    std::string response;
    std::string description;
};

}  // namespace

void startNetworking() { curl_global_init(CURL_GLOBAL_DEFAULT); }

void stopNetworking() { curl_global_cleanup(); }

std::unique_ptr<HttpExchange> HttpExchange::Create(const std::string& agent) {
    return std::make_unique<CurlHttpExchange>(agent);
}

}  // namespace platform
