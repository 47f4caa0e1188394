#pragma once
// Fetching another user's file list: the peer's zipped song database comes over one transfer
// connection into a temporary zip, whose one entry is read as it unpacks, line by line, into
// compact song records on a helper thread (a large list never holds up the window or the
// console). The fetch ends the same way whether it completed, broke off, was refused, stalled or
// never connected: its temporary files are deleted and OnDone says what, if anything, was loaded.
#include "library/SongList.h"
#include "transfer/TcpClient.h"

#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

class TGetUserFileList : public TTcpClient {
    Q_OBJECT
public:
    // ok is false when nothing usable arrived (error says why when the list was refused); lines
    // are the song lines otherwise.
    using DoneHandler = std::function<void(TGetUserFileList* fetch, bool ok,
                                           const TSongRecords& lines, const QString& error)>;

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
    void Deliver();

    QString m_nick;
    QString m_zipName;
    DoneHandler m_onDone;
    QTimer m_stallTimer;
    bool m_done = false;
    bool m_tooLarge = false;
    // The read of the zip on the helper thread: its results are written before it posts
    // Deliver and read only there.
    std::thread m_reader;
    std::atomic<bool> m_cancel{false};
    TSongRecords m_records;
    int m_result = 0;
};

enum class TFileListLoad { Ok, Failed, TooLarge };

// Caps on a peer's unpacked SharedDB.dat, far above any real share (200,000 songs of long paths
// fit), so that a forged list cannot take the client's memory: the text's bytes and lines, the
// memory its records take, and one line's length (a longer line is dropped, never kept whole:
// no song line comes near it).
struct TFileListCaps {
    static qint64 MaxBytes;
    static qint64 MaxLines;
    static qint64 MaxMemoryBytes;
    static qint64 MaxLineBytes;
};

// Reads the text of a SharedDB.dat as it comes, in pieces of any size, into song records: lines
// end with CR LF, LF or CR, the last line needs no end. Over-long lines are dropped and counted.
class TFileListReader {
public:
    explicit TFileListReader(TSongRecords* out);
    // False once the text went over a cap: the rest need not be read.
    bool Feed(QByteArrayView bytes);
    // Ok with the records, or TooLarge with none.
    TFileListLoad Finish();
    qint64 DroppedLines() const { return m_dropped; }

private:
    void EndLine(QByteArrayView rest);
    void TooLarge();

    TSongRecords* m_out;
    QByteArray m_line; // the start of a line that a piece ended inside
    qint64 m_bytes = 0;
    qint64 m_lines = 0;
    qint64 m_dropped = 0;
    bool m_midLine = false; // bytes came since the last line end
    bool m_afterCr = false; // the last piece ended with CR: an LF first is its pair
    bool m_tooLong = false; // the current line is over the length cap and is being skipped
    bool m_tooLarge = false;
};

// The text shown when a list was refused for its size.
QString FileListTooLargeText(const QString& nick);

// Reads the text of a SharedDB.dat into lines, within the caps. TooLarge (and no lines) when the
// text is over a cap.
TFileListLoad LoadFileListText(QByteArrayView text, TSongRecords* lines);

// Reads a file-list zip: exactly one plain entry named SharedDB.dat, read as it unpacks (nothing
// is written to disk) within the caps. Failed or TooLarge (and no lines) otherwise, and Failed
// when *cancel turns true.
TFileListLoad LoadFileListZip(const QString& zipPath, TSongRecords* lines,
                              const std::atomic<bool>* cancel = nullptr);
