// The handling of one file that appeared in a watched directory: announce it, open its
// transaction log, submit it to every target and delete it once all accepted it.

#include <iostream>

#include "Clock.h"
#include "FileSystem.h"
#include "ForwarderService.h"
#include "TransactionLog.h"

namespace {

// A log directory shorter than this was not configured (it is a lone separator).
constexpr int32_t shortestConfiguredLogDirectory = 2;

}  // namespace

void ForwarderService::fileAdded(WatchedDirectory& directory, const TesselString& name) {
    std::cout << "File " << name.text() << " has been added to directory " << directory.path.text()
              << ".\n";

    const TesselString& logFolder = directory.errorPath.length() >= shortestConfiguredLogDirectory
                                        ? directory.errorPath
                                        : logDirectory;
    const TesselString stamp(platform::formatLocalTime("%m.%d.%Y.%H.%M.%S-").c_str());
    const TesselString logPath = logFolder + stamp + name + TesselString(".txt");
    TransactionLog log(logPath.text());

    const TesselString filePath = directory.path + name;
    const std::string path = filePath.text();
    bool outcome = true;
    bool hasTargets = false;
    bool allSentTheSame = true;
    platform::FileIdentity sent;
    for (TList<SubmitTarget>::Iterator each(directory.targets); each.more(); each.advance()) {
        platform::FileIdentity identity;
        identity.consistent = false;  // Stays so when nothing could be sent.
        outcome = submitFile(name, filePath, each.iterator(), log, &identity) && outcome;
        // Every target must have been sent one and the same version of the file.
        if (hasTargets && identity != sent) allSentTheSame = false;
        sent = identity;
        hasTargets = true;
    }

    if (!hasTargets) {
        // No targets: the file goes as it is now, unless it is not a plain file.
        platform::FileIdentity current;
        if (platform::regularFileIdentity(path, current))
            platform::deleteIfUnchanged(path, current);
    } else if (outcome && allSentTheSame) {
        // Only the version every target accepted is deleted, never a newer one.
        platform::deleteIfUnchanged(path, sent);
    }
    std::cout.flush();
}
