#pragma once
// Fetching another user's file list: the peer's zipped song database comes over one transfer
// connection into a temporary zip, which is unpacked and read into song lines. The fetch ends
// the same way whether it completed, broke off, was refused, stalled or never connected: its
// temporary files are deleted and OnDone says what, if anything, was loaded.
#include "library/SongList.h"
#include "transfer/TcpClient.h"

#include <QString>
#include <QTimer>

#include <functional>

class TGetUserFileList : public TTcpClient {
    Q_OBJECT
public:
    // ok is false when nothing usable arrived (error says why when the list was refused); lines
    // are the song lines otherwise.
    using DoneHandler = std::function<void(TGetUserFileList* fetch, bool ok, const TSongList& lines,
                                           const QString& error)>;

    // A fetch that gets nothing for this long ends as failed, unless told otherwise.
    static constexpr int DefaultStallTimeoutMs = 60000;
    // The largest zip accepted; a bigger announcement ends the fetch.
    static constexpr qint64 MaxZipBytes = 64LL * 1024 * 1024;

    // Builds the fetch and starts it at once. The fetch disposes of itself (deferred) after
    // OnDone has run. stallTimeoutMs: how long it may get nothing before it ends as failed.
    TGetUserFileList(const QString& nick, const QString& port, const QString& addr,
                     DoneHandler onDone, QObject* parent = nullptr,
                     int stallTimeoutMs = DefaultStallTimeoutMs);
    ~TGetUserFileList() override;

    // The user whose list is fetched, and the temporary zip it comes into.
    const QString& Nick() const { return m_nick; }
    const QString& ZipName() const { return m_zipName; }

    void FileListDone();

protected:
    void HeaderReceived() override;
    void Completed() override;
    void SessionClosed(int error) override;
    void Received(qint64 count) override;

private:
    QString m_nick;
    QString m_zipName;
    DoneHandler m_onDone;
    QTimer m_stallTimer;
    bool m_done = false;
    bool m_tooLarge = false;
};

enum class TFileListLoad { Ok, Failed, TooLarge };

// Caps on a peer's unpacked SharedDB.dat, far above any real share (200,000 songs of long paths
// fit), so that a forged list cannot take the client's memory.
struct TFileListCaps {
    static qint64 MaxBytes;
    static qint64 MaxLines;
};

// The text shown when a list was refused for its size.
QString FileListTooLargeText(const QString& nick);

// Reads the text of a SharedDB.dat into lines, within the caps. TooLarge (and no lines) when the
// text is over a cap.
TFileListLoad LoadFileListText(const QByteArray& text, TSongList* lines);

// Reads a file-list zip: exactly one plain entry named SharedDB.dat, unpacked with the caps for
// untrusted archives into a private folder under tempFolder. Failed or TooLarge (and no lines)
// otherwise.
TFileListLoad LoadFileListZip(const QString& zipPath, const QString& tempFolder, TSongList* lines);
