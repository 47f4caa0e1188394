#include "library/StreamedEntry.h"

#include "library/ZipService.h"

#include <QDateTime>

#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace ZipService {

namespace {

// Bytes handed to the helper at a time: large enough that handing over costs nothing, small
// enough that the helper starts early and has little left at the end.
constexpr qsizetype kChunk = 64 * 1024;

void Put16(QByteArray& out, quint32 v) {
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
}
void Put32(QByteArray& out, quint32 v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The MS-DOS date and time of a zip entry (local time, two-second steps, 1980 at the earliest).
void DosDateTime(quint32* time, quint32* date) {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    if (d.year() < 1980) {
        *time = 0;
        *date = (1 << 5) | 1;
        return;
    }
    *time = quint32(t.hour() << 11 | t.minute() << 5 | t.second() / 2);
    *date = quint32((d.year() - 1980) << 9 | d.month() << 5 | d.day());
}

} // namespace

struct TStreamedEntry::Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<QByteArray> chunks;
    bool finishing = false;
    bool stop = false;
    // Written by the helper only; read after it has ended.
    QByteArray compressed;
    quint32 crc = 0;
    bool failed = false;
    bool started = false;
    z_stream z{};
    std::thread thread;

    explicit Worker(int level) {
        crc = quint32(crc32(0, nullptr, 0));
        started = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        if (started) thread = std::thread([this] { Run(); });
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        if (started) deflateEnd(&z);
    }

    // Deflates input; with finish, ends the stream. False when zlib or memory fails.
    bool Deflate(const QByteArray& input, bool finish) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
        z.avail_in = uInt(input.size());
        for (;;) {
            const qsizetype room = qMax<qsizetype>(kChunk, qsizetype(deflateBound(&z, z.avail_in)));
            const qsizetype at = compressed.size();
            compressed.resize(at + room);
            z.next_out = reinterpret_cast<Bytef*>(compressed.data() + at);
            z.avail_out = uInt(room);
            const int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
            compressed.resize(at + room - qsizetype(z.avail_out));
            if (rc == Z_STREAM_END) return true;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (!finish && z.avail_in == 0 && z.avail_out != 0) return true;
        }
    }

    void Run() {
        try {
            for (;;) {
                QByteArray chunk;
                bool last = false;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    wake.wait(hold, [this] { return stop || finishing || !chunks.empty(); });
                    if (stop) return;
                    if (!chunks.empty()) {
                        chunk = std::move(chunks.front());
                        chunks.pop_front();
                    }
                    last = finishing && chunks.empty();
                }
                crc = quint32(crc32(crc, reinterpret_cast<const Bytef*>(chunk.constData()),
                                    uInt(chunk.size())));
                if (!Deflate(chunk, last)) {
                    failed = true;
                    return;
                }
                if (last) return;
            }
        } catch (...) {
            failed = true; // no memory for the output
        }
    }

    void Hand(QByteArray&& chunk) {
        {
            std::lock_guard<std::mutex> hold(lock);
            chunks.push_back(std::move(chunk));
        }
        wake.notify_one();
    }
};

TStreamedEntry::TStreamedEntry(const QByteArray& name, int level) : m_name(name) {
    if (level >= 1 && level <= 9 && IsSafeEntryName(name))
        m_worker = std::make_unique<Worker>(level);
    m_pending.reserve(kChunk);
}

TStreamedEntry::~TStreamedEntry() = default;

void TStreamedEntry::Feed(QByteArrayView bytes) {
    if (m_finished) return;
    m_fed += bytes.size();
    while (!bytes.isEmpty()) {
        const qsizetype take = qMin(bytes.size(), kChunk - qMin(kChunk, m_pending.size()));
        m_pending.append(bytes.data(), take);
        bytes = bytes.sliced(take);
        if (m_pending.size() < kChunk) break;
        if (m_worker && m_worker->started) m_worker->Hand(std::move(m_pending));
        m_pending = QByteArray();
        m_pending.reserve(kChunk);
    }
}

QByteArray TStreamedEntry::Finish(QString* error) {
    auto fail = [error](const QString& text) {
        if (error) *error = text;
        return QByteArray();
    };
    if (m_finished) return fail(QStringLiteral("the entry was finished already"));
    m_finished = true;
    if (!m_worker || !m_worker->started)
        return fail(QStringLiteral("not a plain file name or no such compression level"));
    m_worker->Hand(std::move(m_pending));
    {
        std::lock_guard<std::mutex> hold(m_worker->lock);
        m_worker->finishing = true;
    }
    m_worker->wake.notify_one();
    m_worker->thread.join();
    const Worker& w = *m_worker;
    if (w.failed) return fail(QStringLiteral("compression failed"));
    constexpr qint64 kMax = std::numeric_limits<quint32>::max();
    if (m_fed >= kMax || w.compressed.size() >= kMax)
        return fail(QStringLiteral("entry too large for a plain archive"));

    quint32 time = 0, date = 0;
    DosDateTime(&time, &date);
    const quint32 flags = 0x0002; // deflated with the maximum compression option
    auto common = [&](QByteArray& out) {
        Put16(out, 20); // version needed to extract: 2.0, deflate
        Put16(out, flags);
        Put16(out, 8); // deflate
        Put16(out, time);
        Put16(out, date);
        Put32(out, w.crc);
        Put32(out, quint32(w.compressed.size()));
        Put32(out, quint32(m_fed));
        Put16(out, quint32(m_name.size()));
        Put16(out, 0); // no extra field
    };
    QByteArray out;
    out.reserve(w.compressed.size() + 2 * m_name.size() + 128);
    Put32(out, 0x04034b50); // local file header
    common(out);
    out.append(m_name);
    out.append(w.compressed);
    const quint32 centralAt = quint32(out.size());
    Put32(out, 0x02014b50); // central directory header
    Put16(out, 3 << 8 | 20); // made by: Unix, 2.0
    common(out);
    Put16(out, 0);               // no comment
    Put16(out, 0);               // disk 0
    Put16(out, 0);               // internal attributes
    Put32(out, 0100644u << 16);  // a plain file, rw-r--r--
    Put32(out, 0);               // local header at the start
    out.append(m_name);
    const quint32 centralSize = quint32(out.size()) - centralAt;
    Put32(out, 0x06054b50); // end of central directory
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, centralSize);
    Put32(out, centralAt);
    Put16(out, 0); // no comment
    return out;
}

} // namespace ZipService
