// One file posted to one submit target, with its block in the transaction log.

#include "Submission.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ForwarderService.h"
#include "HttpClient.h"

namespace {

const char* const agentName = "Korvane Vantrel";
const char* const filenameQuery = "?filename=";

bool isKeptAsIs(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') || byte == '_';
}

bool isDelivered(uint32_t status) { return status >= 200 && status <= 299; }

// Whether a 2xx response passes the target's check: the response text, cut at its first
// NUL, must (or must not) contain matchText, compared case-sensitively.
bool responsePasses(const TesselString& responseText, const SubmitTarget& target) {
    const bool found = responseText.find(target.matchText, 0) != TesselString::notFound;
    return target.mustContain ? found : !found;
}

}  // namespace

TesselString encodeFileName(const TesselString& name) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(static_cast<size_t>(name.length()) * 3);
    for (int32_t index = 0; index < name.length(); ++index) {
        const unsigned char byte = static_cast<unsigned char>(name[index]);
        if (isKeptAsIs(byte)) {
            encoded += static_cast<char>(byte);
        } else if (byte == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += hexDigits[byte >> 4];
            encoded += hexDigits[byte & 0x0F];
        }
    }
    return TesselString(encoded.c_str());
}

TesselString maskUrlPassword(const TesselString& url) {
    std::string text = url.text();
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return url;
    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = text.size();
    // The user information ends at the authority's last '@'; its password after its first ':'.
    const size_t at = text.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    const size_t colon = text.find(':', authorityStart);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) return url;
    text.replace(colon + 1, at - colon - 1, "***");
    return TesselString(text.c_str());
}

bool ForwarderService::submitFile(const TesselString& name, const TesselString& filePath,
                                  const SubmitTarget& target, std::ostream& log,
                                  platform::FileIdentity* sentIdentity) {
    bool result = false;
    const TesselString shownUrl = maskUrlPassword(target.url);
    log << "****************** " << shownUrl.text() << " ******************\n";
    log << "Source: " << name.text() << "\n";

    platform::ReadableFile file;
    platform::FileIdentity openedIdentity;
    if (!file.open(filePath.text()) || !file.identity(openedIdentity)) {
        log << "Unable to open file " << filePath.text() << " for reading.\n";
    } else {
        const TesselString query = TesselString(filenameQuery) + encodeFileName(name);
        log << "Destination: " << shownUrl.text() << query.text() << "\n";

        std::unique_ptr<platform::HttpExchange> exchange =
            platform::HttpExchange::Create(agentName);
        bool exchanged = exchange->open((target.url + query).text());
        if (exchanged) {
            std::cout << "Sending buffer to " << shownUrl.text() << query.text() << "."
                      << std::endl;
            exchanged = exchange->send({"Accept: text/*", "Content-type: application/xml"}, file);
        }
        if (!exchanged) {
            log << "Error in submission: " << exchange->errorDescription();
            std::cerr << "Error in submission: " << exchange->errorDescription() << std::flush;
        } else if (isDelivered(exchange->statusCode())) {
            const TesselString responseText(exchange->responseStart().c_str());
            result = responsePasses(responseText, target);
            log << "Response:\n"
                << responseText.text() << "\n"
                << (result ? "Successful submission." : "Unsuccessful submission.") << "\n";
        } else {
            log << "HTTP Response Code: " << exchange->statusCode() << ".\n";
            std::cerr << "HTTP Response Code: " << exchange->statusCode() << "." << std::endl;
        }

        if (sentIdentity) {
            // What was sent is the file as opened only if it did not change while being read.
            platform::FileIdentity finalIdentity;
            *sentIdentity = openedIdentity;
            sentIdentity->consistent =
                file.identity(finalIdentity) && finalIdentity == openedIdentity;
        }
    }

    log << "**************************** Done ****************************\n";
    log.flush();
    return result;
}
