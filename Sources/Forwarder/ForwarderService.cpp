#include "ForwarderService.h"

ForwarderService::ForwarderService()
    : W32Service(TesselString("Vantrel"), TesselString("Korvane Vantrel"), TesselString("")) {}

ForwarderService::~ForwarderService() {
    // The queue goes first: once it is closed no notification can still write into a record.
    completionPort.reset();
    for (TList<WatchedDirectory*>::Iterator each(directories); each.more(); each.advance()) {
        delete each.iterator();
    }
}

void ForwarderService::onRemove(int, char**) {}
