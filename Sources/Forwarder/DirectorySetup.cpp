#include <iostream>
#include <memory>

#include "ForwarderService.h"
#include "PathText.h"
#include "XmlDocument.h"

namespace {

// A target posting to url, with the response check of the element's "on-success" or
// "on-error" attribute; "on-success" wins when both are given, and neither means
// "must contain the empty text", which every response does.
SubmitTarget makeTarget(const TesselString& url, const XmlElement& element) {
    SubmitTarget target;
    target.url = url;
    if (element.hasAttribute("on-success")) {
        target.mustContain = true;
        target.matchText = element.attribute("on-success");
    } else if (element.hasAttribute("on-error")) {
        target.mustContain = false;
        target.matchText = element.attribute("on-error");
    }
    return target;
}

}  // namespace

// Builds one watched directory from its configuration element: opens the directory, binds
// it to the completion queue with the record's address as key, reads its own target and
// its "submit" targets, and lists it. A directory that cannot be opened is reported and
// left out; one that cannot be bound is reported and kept, to be found by the sweep.
void ForwarderService::addWatchedDirectory(const XmlElement& element) {
    const TesselString configuredPath = element.attribute("path");
    if (configuredPath.length() == 0) {
        // An empty path would name the root directory, whose files would be sent and deleted.
        std::cerr << "Ignoring a directory element without a path.\n";
        return;
    }

    auto record = std::make_unique<WatchedDirectory>();
    record->path = configuredPath;
    ensureTrailingSeparator(record->path);

    record->directoryHandle = completionPort->openDirectory(record->path.text());
    if (record->directoryHandle == platform::invalidDirectoryHandle) {
        std::cerr << "Unable to open directory " << record->path.text() << " for monitoring.\n";
        writeLastErrorText(std::cerr);
        return;
    }
    if (!completionPort->bind(record->directoryHandle,
                              reinterpret_cast<platform::CompletionKey>(record.get()))) {
        std::cerr << "Unable to associate the watched directory with the IO Completion Port\n";
        writeLastErrorText(std::cerr);
    }

    record->errorPath = element.attribute("error-path");
    ensureTrailingSeparator(record->errorPath);

    if (element.hasAttribute("url")) {
        record->targets.append(makeTarget(element.attribute("url"), element));
    }
    for (const XmlElement& child : element.childElements()) {
        if (child.name() == TesselString("submit")) {
            record->targets.append(makeTarget(child.attribute("url"), child));
        }
    }

    directories.append(record.get());
    record.release();
}
