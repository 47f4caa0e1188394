#include "transfer/GetUserFileList.h"

#include "base/AppUtil.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "library/SongList.h"
#include "library/ZipService.h"
#include "transfer/TransferProtocol.h"

#include <QDir>
#include <QFileInfo>

qint64 TFileListCaps::MaxBytes = 96LL * 1024 * 1024;
qint64 TFileListCaps::MaxLines = 1000000;

QString FileListTooLargeText(const QString& nick) {
    return QStringLiteral("The file list of %1 is too large and was not loaded (over %2 MB or "
                          "%3 songs).")
        .arg(nick)
        .arg(TFileListCaps::MaxBytes / (1024 * 1024))
        .arg(TFileListCaps::MaxLines);
}

TFileListLoad LoadFileListText(const QByteArray& text, TSongList* lines) {
    lines->Clear();
    if (text.size() > TFileListCaps::MaxBytes) return TFileListLoad::TooLarge;
    // Counted before anything is stored: every line ends at LF, CR or the end of the text.
    qint64 count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++count;
    }
    if (!text.isEmpty() && !text.endsWith('\n') && !text.endsWith('\r')) ++count;
    if (count > TFileListCaps::MaxLines) return TFileListLoad::TooLarge;
    lines->SetFileText(text);
    return TFileListLoad::Ok;
}

TFileListLoad LoadFileListZip(const QString& zipPath, const QString& tempFolder, TSongList* lines) {
    lines->Clear();
    if (QFileInfo(zipPath).size() <= 0) return TFileListLoad::Failed;
    // A folder of its own: fetches running side by side never read each other's SharedDB.dat,
    // and nothing stale is left to be read later.
    QString folder = tempFolder;
    if (!folder.endsWith('/')) folder += '/';
    folder += "list-" + Generate8RandomChars() + '/';
    QDir().mkpath(folder);
    ZipService::UnpackLimits limits;
    limits.maxEntries = 1;
    limits.maxEntryBytes = TFileListCaps::MaxBytes;
    limits.maxTotalBytes = limits.maxEntryBytes;
    QStringList written;
    QString error;
    const bool unpacked = ZipService::Unpack(zipPath, folder, limits, false, &written, &error);
    TFileListLoad result = TFileListLoad::Failed;
    if (unpacked && written == QStringList{"SharedDB.dat"}) {
        QFile file(folder + "SharedDB.dat");
        if (file.open(QIODevice::ReadOnly)) result = LoadFileListText(file.readAll(), lines);
    } else if (error.contains(QLatin1String("over the size limit"))) {
        result = TFileListLoad::TooLarge;
    }
    QDir(folder).removeRecursively();
    return result;
}

TGetUserFileList::TGetUserFileList(const QString& nick, const QString& port, const QString& addr,
                                   DoneHandler onDone, QObject* parent, int stallTimeoutMs)
    : TTcpClient(addr, port, parent), m_nick(nick), m_onDone(std::move(onDone)) {
    m_zipName = DataFolder::TempPath() + Generate8RandomChars() + ".zip";
    Request = TransferProtocol::FileListRequest();
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(stallTimeoutMs);
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        // Neither side would ever close a connection that stopped moving.
        Socket->Close();
        FileListDone();
    });
    QDir().mkpath(DataFolder::TempPath());
    auto file = std::make_unique<QFile>(m_zipName);
    if (file->open(QIODevice::WriteOnly | QIODevice::Truncate)) FileStream = std::move(file);
    m_stallTimer.start();
    Connect();
}

TGetUserFileList::~TGetUserFileList() {
    if (FileStream) FileStream->close();
    if (!m_zipName.isEmpty()) QFile::remove(m_zipName);
}

void TGetUserFileList::HeaderReceived() {
    // A refusal (no list to give) or an absurd size ends the fetch at once.
    if (!Accepted || FileSize > MaxZipBytes) {
        m_tooLarge = Accepted;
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
    if (m_done) return;
    m_done = true;
    m_stallTimer.stop();
    TSongList lines;
    TFileListLoad result = TFileListLoad::Failed;
    try {
        if (FileStream) FileStream->close();
        // Only a zip of the whole announced size is worth opening.
        if (m_tooLarge)
            result = TFileListLoad::TooLarge;
        else if (Complete)
            result = LoadFileListZip(m_zipName, DataFolder::TempPath(), &lines);
        QFile::remove(m_zipName);
    } catch (...) {
        LogError("TGetUserFileList.FileListDone");
        result = TFileListLoad::Failed;
    }
    if (result != TFileListLoad::Ok) lines.Clear();
    QString error;
    if (result == TFileListLoad::TooLarge) {
        error = FileListTooLargeText(m_nick);
        LogError("TGetUserFileList.FileListDone: list too large from " + m_nick);
    }
    if (m_onDone) m_onDone(this, result == TFileListLoad::Ok, lines, error);
    deleteLater();
}
