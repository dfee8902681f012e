#include <cstdint>
#include <iostream>
#include <string>

#include "ForwarderService.h"
#include "PathText.h"
#include "XmlDocument.h"

namespace {

// The sweep period used when none is configured, or when the configured one is 0.
constexpr uint32_t defaultSweepPeriod = 7200000;
constexpr uint32_t millisecondsPerSecond = 1000;

// Reads the whole regular file at path into text. False when it cannot be opened or read:
// missing, a directory, or a FIFO or device, which would hang the start or never end.
bool readWhole(const char* path, std::string& text) {
    platform::ReadableFile file;
    if (!file.open(path, true)) return false;
    char chunk[64 * 1024];
    for (;;) {
        const int64_t delivered = file.read(chunk, sizeof chunk);
        if (delivered < 0) return false;
        if (delivered == 0) return true;
        text.append(chunk, static_cast<size_t>(delivered));
    }
}

// The number at the start of text by the atoi rule: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 when there are none.
// Values beyond the 32-bit range are held at its ends, as the C runtime's atoi does.
int32_t leadingInteger(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) {
            magnitude = static_cast<int64_t>(INT32_MAX) + 1;
        }
    }
    const int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

}  // namespace

// Reads the file whole, parses it, and only then applies it: the watched directories of
// the first vantrel-path element, the service-wide log directory and the sweep period.
int ForwarderService::readConfiguration(const TesselString& path) {
    std::string content;
    if (!readWhole(path.text(), content)) {
        std::cerr << "Unable to open the config file " << path.text() << ".\n";
        return -1;
    }

    XmlDocument document;
    try {
        document = XmlDocument::parse(content.data(), content.size());
    } catch (const XmlParseError& error) {
        std::cerr << "Unable to parse the config file " << path.text() << ".\n"
                  << error.description() << ".  Line " << error.line() << ", Column "
                  << error.column() << ".\n";
        return -1;
    }
    content.clear();

    const XmlElement root = document.root();
    for (const XmlElement& directory : root.firstChildElement("vantrel-path").childElements()) {
        addWatchedDirectory(directory);
    }

    logDirectory = root.firstChildElement("vantrel-logfile").attribute("path");
    ensureTrailingSeparator(logDirectory);

    // The product is formed in 32-bit unsigned arithmetic; negative or huge values wrap.
    const TesselString seconds = root.firstChildElement("vantrel-timeout").attribute("seconds");
    sweepPeriod = static_cast<uint32_t>(leadingInteger(seconds.text())) * millisecondsPerSecond;
    if (sweepPeriod == 0) {
        sweepPeriod = defaultSweepPeriod;
    }
    return 0;
}
