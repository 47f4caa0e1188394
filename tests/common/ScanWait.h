#pragma once
// Waiting for the shared-folder scans of a core, which run on a worker thread.
#include "app/AppCore.h"

#include <QSignalSpy>

// Runs the event loop until no scan runs or waits any more, and returns right after the last
// ScanFinished: what the core does next (the login it starts there) has not been answered yet,
// as when the scan still ran inside the caller. False when a scan did not end in time.
inline bool WaitForScans(AppCore& core, int timeoutMs = 10000) {
    while (core.Library().Scanning()) {
        QSignalSpy finished(&core.Library(), &LibraryService::ScanFinished);
        if (!finished.wait(timeoutMs)) return false;
    }
    return true;
}
