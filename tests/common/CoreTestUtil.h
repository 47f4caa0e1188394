#pragma once
// Helpers for tests that run a whole core: its scans, which run on a worker thread, and its
// one random question at start.
#include "app/AppCore.h"
#include "base/Crypt.h"

#include <QList>
#include <QRandomGenerator>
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

// Draws stay random (cores side by side need upload ports of their own), but the one-in-twenty
// "tell a friend" question at start never comes: the tests script every question themselves.
inline void NeverAskToTellAFriend(AppCore& core) {
    core.SetRandomSource([](quint32 bound) {
        const quint32 draw = QRandomGenerator::global()->bounded(bound);
        return bound == 20 && draw == 0 ? 1u : draw;
    });
}

// A start-up data file (Quaver.dat): each line encrypted as the program reads it, CR LF after
// each.
inline QByteArray EncryptedLines(const QList<QByteArray>& lines) {
    QByteArray out;
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}
