/*
 * Downloads a peer's file list over a transfer connection into a temporary zip, then unpacks its
 * one entry into a private folder and passes the song lines to a completion handler. The
 * constructor opens the zip for writing, starts a single-shot stall timer and connects.
 * HeaderReceived and Received restart the timer, and Completed stops it. A stall, a refusal, an
 * oversized announcement or a closed session all end in FileListDone, which runs once, loads the
 * zip only for a complete transfer, removes it, calls the handler and schedules the object's
 * deletion.
 */
#include "transfer/FileListFetch.h"

#include "app/AppUtil.h"
#include "app/DataFolder.h"
#include "app/ErrorLog.h"
#include "library/SongList.h"
#include "library/ZipService.h"
#include "transfer/TransferProtocol.h"

#include <QDir>
#include <QFileInfo>

// Read only in the constructor, so a change affects only fetches built after it.
int TGetUserFileList::StallTimeoutMs = 60000;
qint64 TGetUserFileList::MaxZipBytes = 64LL * 1024 * 1024;

bool LoadFileListZip(const QString& zipPath, const QString& tempFolder, QByteArrayList* lines) {
    lines->clear();
    // A missing or empty zip fails with the lines already cleared.
    if (QFileInfo(zipPath).size() <= 0) return false;
    // A folder of its own: fetches running side by side never read each other's SharedDB.dat,
    // and nothing stale is left to be read later.
    QString folder = tempFolder;
    if (!folder.endsWith('/')) folder += '/';
    folder += "list-" + Generate8RandomChars() + '/';
    QDir().mkpath(folder);
    ZipService::UnpackLimits limits;
    // One entry of at most 256 MB, and a total equal to that one entry.
    limits.maxEntries = 1;
    limits.maxEntryBytes = 256LL * 1024 * 1024;
    limits.maxTotalBytes = limits.maxEntryBytes;
    QStringList written;
    const bool unpacked = ZipService::Unpack(zipPath, folder, limits, false, &written);
    bool ok = false;
    // Anything but exactly one written file named SharedDB.dat fails the load.
    if (unpacked && written == QStringList{"SharedDB.dat"}) {
        TSongList list;
        if (list.LoadFromFile(folder + "SharedDB.dat")) {
            *lines = list.Lines();
            ok = true;
        }
    }
    // The folder goes whether or not the load succeeded.
    QDir(folder).removeRecursively();
    return ok;
}

TGetUserFileList::TGetUserFileList(const QString& nick, const QString& port, const QString& addr,
                                   DoneHandler onDone, QObject* parent)
    : TTcpClient(addr, port, parent), Nick(nick), m_onDone(std::move(onDone)) {
    ZipName = DataFolder::TempPath() + Generate8RandomChars() + ".zip";
    Request = TransferProtocol::FileListRequest();
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(StallTimeoutMs);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        // Neither side would ever close a connection that stopped moving.
        Socket->Close();
        FileListDone();
    });
    QDir().mkpath(DataFolder::TempPath());
    auto file = std::make_unique<QFile>(ZipName);
    // When the open fails, FileStream stays empty; every close of it checks for that.
    if (file->open(QIODevice::WriteOnly | QIODevice::Truncate)) FileStream = std::move(file);
    // Started before Connect, so a peer that never answers also ends the fetch.
    m_stallTimer.start();
    Connect();
}

TGetUserFileList::~TGetUserFileList() {
    if (FileStream) FileStream->close();
    // FileListDone removes the zip too; removing a missing file just returns false.
    if (!ZipName.isEmpty()) QFile::remove(ZipName);
}

void TGetUserFileList::HeaderReceived() {
    // A refusal (no list to give) or an absurd size ends the fetch at once.
    if (!Accepted || FileSize > MaxZipBytes) {
        Socket->Close();
        FileListDone();
        return;
    }
    m_stallTimer.start();
}

void TGetUserFileList::Received(qint64) {
    m_stallTimer.start();
}

void TGetUserFileList::Completed() {
    m_stallTimer.stop();
}

void TGetUserFileList::SessionClosed(int) {
    FileListDone();
}

void TGetUserFileList::FileListDone() {
    // HeaderReceived and the stall timeout close the socket and call this, and SessionClosed may
    // call it again: the handler runs once.
    if (m_done) return;
    m_done = true;
    m_stallTimer.stop();
    QByteArrayList lines;
    bool ok = false;
    try {
        if (FileStream) FileStream->close();
        // Only a zip of the whole announced size is worth opening.
        if (Complete) ok = LoadFileListZip(ZipName, DataFolder::TempPath(), &lines);
        QFile::remove(ZipName);
    } catch (...) {
        LogError("TGetUserFileList.FileListDone");
        ok = false;
    }
    if (!ok) lines.clear();
    if (m_onDone) m_onDone(this, ok, lines);
    // Deferred, so the handler can still use the fetch pointer it was given.
    deleteLater();
}
