/*
 * Reads a peer's zipped file list into compact song records within fixed caps, and runs the
 * network fetch that downloads it. LoadFileListZip opens the zip with libzip and accepts only one
 * plain, unencrypted entry named SharedDB.dat. It streams that entry in 64 KiB pieces into
 * TFileListReader, which joins lines split across pieces, drops over-long lines and stops at byte,
 * line or memory caps. TGetUserFileList downloads into a temporary zip under a stall timer, and
 * its single FileListDone run hands a complete zip to a std::thread. That thread posts Deliver
 * back to the fetch's thread, and Deliver joins it, removes the zip, calls the handler and
 * schedules deletion. The destructor cancels and joins any read still running.
 */
#include "transfer/GetUserFileList.h"

#include "base/AppUtil.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "library/SongList.h"
#include "library/ZipService.h"
#include "transfer/TransferProtocol.h"

#include <QDir>
#include <QFileInfo>

#include <zip.h>

#include <memory>

// Not const: each check reads the current value, so a change applies to reads that run after it.
qint64 TFileListCaps::MaxBytes = 96LL * 1024 * 1024;
qint64 TFileListCaps::MaxLines = 1000000;
qint64 TFileListCaps::MaxMemoryBytes = 24LL * 1024 * 1024;
qint64 TFileListCaps::MaxLineBytes = 4096;

namespace {

// Pieces of this size come out of the zip at a time.
constexpr qint64 kReadPiece = 64 * 1024;

struct ZipCloser {
    // Closes the archive without writing anything back; it is opened read-only.
    void operator()(zip_t* za) const { zip_discard(za); }
};

} // namespace

QString FileListTooLargeText(const QString& nick) {
    // The sizes are shown in whole MB, so 96 MB and 24 MB appear as 96 and 24.
    return QStringLiteral("The file list of %1 is too large and was not loaded (over %2 MB, "
                          "%3 songs or %4 MB of memory).")
        .arg(nick)
        .arg(TFileListCaps::MaxBytes / (1024 * 1024))
        .arg(TFileListCaps::MaxLines)
        .arg(TFileListCaps::MaxMemoryBytes / (1024 * 1024));
}

TFileListReader::TFileListReader(TSongRecords* out) : m_out(out) {
    m_out->Clear();
}

void TFileListReader::TooLarge() {
    m_tooLarge = true;
    // A partial list is not kept: hitting a cap leaves no records.
    m_out->Clear();
    m_line = QByteArray();
}

void TFileListReader::EndLine(QByteArrayView rest) {
    m_midLine = false;
    // Dropped lines count too. With a cap of 1,000,000, the end of the 1,000,001st line makes the
    // list too large.
    if (++m_lines > TFileListCaps::MaxLines) return TooLarge();
    // A skipped line adds nothing and only bumps the dropped count.
    if (m_tooLong) {
        m_tooLong = false;
        ++m_dropped;
        return;
    }
    // A line wholly inside one piece is appended straight from the piece without a copy into
    // m_line.
    if (m_line.isEmpty()) {
        m_out->Append(rest);
    } else {
        m_line.append(rest.data(), rest.size());
        m_out->Append(m_line);
        m_line.clear();
    }
    // Checked after each appended line, so memory stops growing right at the cap.
    if (m_out->MemoryBytes() > TFileListCaps::MaxMemoryBytes) TooLarge();
}

bool TFileListReader::Feed(QByteArrayView bytes) {
    if (m_tooLarge) return false;
    // Counts raw bytes, line ends included, across all pieces.
    m_bytes += bytes.size();
    if (m_bytes > TFileListCaps::MaxBytes) {
        TooLarge();
        return false;
    }
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    // A CR ending the last piece and an LF starting this one are one line end: the pieces "a\r"
    // and "\nb" give "a" then "b", with no empty line between.
    if (p < end && m_afterCr && *p == '\n') ++p;
    m_afterCr = false;
    while (p < end) {
        const char* stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r')
            ++stop;
        const QByteArrayView part(p, stop - p);
        // The cap applies to the carried start plus this segment: 4,000 bytes carried and 100 more
        // makes 4,100, which is over 4,096, so the line is skipped.
        if (!m_tooLong && m_line.size() + part.size() > TFileListCaps::MaxLineBytes) {
            // Skipped to its end, never kept whole.
            m_tooLong = true;
            m_line.clear();
        }
        // The piece ended inside a line, so its start is kept for the next Feed.
        if (stop == end) {
            // Set only when bytes came, so a piece that ends right after a line end leaves no
            // extra empty line for Finish.
            if (!part.isEmpty()) m_midLine = true;
            if (!m_tooLong) m_line.append(part.data(), part.size());
            break;
        }
        // An over-long line ends with an empty rest, and EndLine drops it.
        EndLine(m_tooLong ? QByteArrayView() : part);
        if (m_tooLarge) return false;
        p = stop + 1;
        // CR LF is taken as one ending, and a CR alone also ends a line.
        if (*stop == '\r') {
            if (p == end)
                m_afterCr = true;
            else if (*p == '\n')
                ++p;
        }
    }
    return true;
}

TFileListLoad TFileListReader::Finish() {
    // A last line without an ending is ended here; an over-long one is counted as dropped.
    if (!m_tooLarge && (m_midLine || m_tooLong)) EndLine(QByteArrayView());
    m_line = QByteArray();
    if (m_tooLarge) return TFileListLoad::TooLarge;
    // Spare reserved room is given back only for a list that is kept.
    m_out->Squeeze();
    return TFileListLoad::Ok;
}

TFileListLoad LoadFileListText(QByteArrayView text, TSongRecords* lines) {
    TFileListReader reader(lines);
    // Feed's false is not needed here: Finish reports TooLarge.
    reader.Feed(text);
    return reader.Finish();
}

TFileListLoad LoadFileListZip(const QString& zipPath, TSongRecords* lines,
                              const std::atomic<bool>* cancel) {
    lines->Clear();
    // A missing or empty file fails before libzip is called.
    if (QFileInfo(zipPath).size() <= 0) return TFileListLoad::Failed;
    int openError = 0;
    const std::unique_ptr<zip_t, ZipCloser> za(
        zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
    // An unopenable archive, or any count of entries but one, fails.
    if (!za || zip_get_num_entries(za.get(), 0) != 1) return TFileListLoad::Failed;
    // The raw name is compared byte for byte.
    const char* name = zip_get_name(za.get(), 0, ZIP_FL_ENC_RAW);
    if (!name || QByteArrayView(name) != "SharedDB.dat" ||
        !ZipService::IsPlainFileEntry(za.get(), 0))
        return TFileListLoad::Failed;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), 0, 0, &st) != 0) return TFileListLoad::Failed;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return TFileListLoad::Failed;
    // A declared size over the cap needs no reading; the bytes that come out are counted anyway.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > zip_uint64_t(TFileListCaps::MaxBytes))
        return TFileListLoad::TooLarge;
    zip_file_t* zf = zip_fopen_index(za.get(), 0, 0);
    if (!zf) return TFileListLoad::Failed;
    TFileListReader reader(lines);
    // Room for what the entry says it holds, within the memory cap: untouched room costs no
    // memory, and the records never grow by copying themselves.
    if (st.valid & ZIP_STAT_SIZE) {
        const qsizetype bytes =
            qsizetype(qMin<zip_uint64_t>(st.size, zip_uint64_t(TFileListCaps::MaxMemoryBytes)));
        // Reserves the declared size, at most 24 MB, and one record per 16 of those bytes. A
        // declared 10 MB gives 655,360 record slots; no more than MaxLines are ever reserved.
        lines->Reserve(bytes, qMin<qsizetype>(bytes / 16, TFileListCaps::MaxLines));
    }
    QByteArray piece(kReadPiece, Qt::Uninitialized);
    bool failed = false;
    bool over = false;
    for (;;) {
        // Checked before each piece, so the destructor's cancel stops the read within one piece.
        if (cancel && cancel->load()) {
            failed = true;
            break;
        }
        const zip_int64_t n = zip_fread(zf, piece.data(), zip_uint64_t(piece.size()));
        if (n < 0) {
            failed = true;
            break;
        }
        // Zero bytes means the entry's end.
        if (n == 0) break;
        if (!reader.Feed(QByteArrayView(piece.constData(), qsizetype(n)))) {
            over = true;
            break;
        }
    }
    // Closing after the whole entry reports a checksum that does not match.
    const bool damaged = zip_fclose(zf) != 0 && !over;
    // Finish still runs on failure; its records are then cleared below.
    const TFileListLoad result = reader.Finish();
    if (failed || damaged) {
        lines->Clear();
        return TFileListLoad::Failed;
    }
    // Dropped lines are logged only for a list that loaded.
    if (reader.DroppedLines() > 0 && result == TFileListLoad::Ok)
        LogError(QStringLiteral("LoadFileListZip: %1 over-long lines dropped")
                     .arg(reader.DroppedLines()));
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
    // A read still running stops at its next piece.
    m_cancel = true;
    if (m_reader.joinable()) m_reader.join();
    if (FileStream) FileStream->close();
    if (!m_zipName.isEmpty()) QFile::remove(m_zipName);
}

void TGetUserFileList::HeaderReceived() {
    // A refusal (no list to give) or an absurd size ends the fetch at once.
    if (!Accepted || FileSize > MaxZipBytes) {
        // Only an accepted but oversized list counts as too large; a refusal ends as Failed with
        // no error text.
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
    // Failed unless a branch below decides otherwise, as for a transfer that never completed.
    m_result = int(TFileListLoad::Failed);
    try {
        if (FileStream) FileStream->close();
        // Only a zip of the whole announced size is worth opening.
        if (m_tooLarge) {
            m_result = int(TFileListLoad::TooLarge);
        } else if (Complete) {
            // Unpacking and reading a large list takes a while: it runs beside the event loop,
            // and Deliver comes back to this thread when it is done.
            m_reader = std::thread([this] {
                TFileListLoad result = TFileListLoad::Failed;
                try {
                    result = LoadFileListZip(m_zipName, &m_records, &m_cancel);
                } catch (...) {
                    m_records.Clear();
                    result = TFileListLoad::Failed;
                }
                m_result = int(result);
                QMetaObject::invokeMethod(
                    this, [this] { Deliver(); }, Qt::QueuedConnection);
            });
            return;
        }
    } catch (...) {
        LogError("TGetUserFileList.FileListDone");
        m_result = int(TFileListLoad::Failed);
    }
    // The refused, too-large, incomplete and thrown cases deliver at once, with no thread.
    Deliver();
}

void TGetUserFileList::Deliver() {
    // The thread has already posted this call after its last write; joining releases the
    // std::thread.
    if (m_reader.joinable()) m_reader.join();
    QFile::remove(m_zipName);
    const auto result = TFileListLoad(m_result);
    // Any partial records of a failed or too-large read are dropped.
    if (result != TFileListLoad::Ok) m_records.Clear();
    QString error;
    if (result == TFileListLoad::TooLarge) {
        error = FileListTooLargeText(m_nick);
        LogError("TGetUserFileList.FileListDone: list too large from " + m_nick);
    }
    // The handler gets its own copy (sharing the bytes), so what it keeps outlives the fetch.
    const TSongRecords records = std::exchange(m_records, TSongRecords());
    if (m_onDone) m_onDone(this, result == TFileListLoad::Ok, records, error);
    // Deferred, so the handler can still use the fetch pointer it was given.
    deleteLater();
}
