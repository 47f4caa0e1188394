#include "library/StreamedEntry.h"

#include "library/ZipService.h"

#include <QDateTime>
#include <QHashFunctions>

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ZipService {

namespace {

// Bytes handed to the helper at a time: large enough that handing over costs nothing, small
// enough that the helper starts early and has little left at the end.
constexpr qsizetype kChunk = 64 * 1024;
// A piece ends after the first line past kMinPiece bytes whose hash picks it (one line in
// kPickOneIn), and at kMaxPiece bytes at the latest: a change moves no boundary but its own.
constexpr qsizetype kMinPiece = 24 * 1024;
constexpr qsizetype kMaxPiece = 128 * 1024;
constexpr quint64 kPickOneIn = 16;
// Deflate looks back this far: each piece is primed with as much of the text before it.
constexpr qsizetype kWindow = 32 * 1024;
// The end of a deflate stream: an empty final block of fixed codes.
constexpr char kFinalBlock[2] = {0x03, 0x00};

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

// What a piece deflates to depends on its bytes and on the bytes it is primed with: its key
// is made of both.
quint64 PieceKey(const char* text, qsizetype from, qsizetype to, quint32 pieceCrc) {
    const qsizetype primed = qMax<qsizetype>(0, from - kWindow);
    return quint64(qHashBits(text + primed, size_t(to - primed), size_t(from - primed))) ^
           (quint64(pieceCrc) << 32 | quint64(to - from));
}

quint32 Get16(const char* p) {
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8;
}
quint32 Get32(const char* p) {
    return Get16(p) | Get16(p + 2) << 16;
}

} // namespace

std::shared_ptr<const TDeflatedPieces>
PiecesOfArchive(const QByteArray& archive, const QByteArray& name, const QByteArray& text) {
    // The local header of the one entry, as Finish writes it.
    const char* a = archive.constData();
    if (text.isEmpty() || archive.size() < 30 || Get32(a) != 0x04034b50) return nullptr;
    const quint32 flags = Get16(a + 6);
    const qint64 packed = Get32(a + 18);
    const qint64 nameLength = Get16(a + 26);
    const qint64 dataAt = 30 + nameLength + qint64(Get16(a + 28));
    // The name and the data must lie within the file before any of them is looked at.
    if (packed < 2 || dataAt + packed > archive.size()) return nullptr;
    if ((flags & 0x0009) != 0 || Get16(a + 8) != 8 || qint64(Get32(a + 22)) != text.size() ||
        QByteArrayView(a + 30, nameLength) != name)
        return nullptr;
    const char* data = a + dataAt;
    if (data[packed - 2] != kFinalBlock[0] || data[packed - 1] != kFinalBlock[1]) return nullptr;

    // Inflated a block at a time: a piece ends where a block ends on a byte boundary after the
    // empty stored block that ends every piece.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return nullptr;
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    QByteArray out(text.size(), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = uInt(packed);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    std::vector<std::pair<qint64, qint64>> cuts; // (deflated, text) where each piece ends
    static constexpr char kSyncMarker[4] = {0, 0, char(0xFF), char(0xFF)};
    for (;;) {
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return nullptr;
        // At a block boundary (128), not after the last block (64), with no bits held over.
        const bool boundary = (z.data_type & 128) && (z.data_type & ~(64 | 128 | 256)) == 0;
        const qint64 in = qint64(z.total_in);
        const qint64 at = qint64(z.total_out);
        if (boundary && in >= 4 && std::memcmp(data + in - 4, kSyncMarker, 4) == 0 &&
            at > (cuts.empty() ? 0 : cuts.back().second))
            cuts.push_back({in, at});
    }
    if (qint64(z.total_in) != packed || qint64(z.total_out) != text.size() || cuts.empty() ||
        cuts.back() != std::pair<qint64, qint64>(packed - 2, text.size()) ||
        std::memcmp(out.constData(), text.constData(), size_t(text.size())) != 0)
        return nullptr;

    auto made = std::make_shared<TDeflatedPieces>();
    made->Text = text;
    made->Order.reserve(cuts.size());
    quint32 crc = quint32(crc32(0, nullptr, 0));
    qint64 fromIn = 0, from = 0;
    for (const auto& [in, to] : cuts) {
        TDeflatedPieces::Piece piece;
        piece.Deflated = QByteArray(data + fromIn, in - fromIn);
        piece.Length = to - from;
        piece.Crc = quint32(
            crc32(0, reinterpret_cast<const Bytef*>(text.constData() + from), uInt(to - from)));
        crc = quint32(crc32_combine(crc, piece.Crc, piece.Length));
        const quint64 key = PieceKey(text.constData(), from, to, piece.Crc);
        made->ByKey.emplace(key, std::move(piece));
        made->Order.push_back({from, key});
        fromIn = in;
        from = to;
    }
    if (crc != Get32(a + 14)) return nullptr;
    return made;
}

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
    // The text so far, where the open piece begins and how far lines were looked at.
    QByteArray text;
    qsizetype pieceStart = 0;
    qsizetype scanned = 0;
    std::shared_ptr<const TDeflatedPieces> reuse;
    std::shared_ptr<TDeflatedPieces> made = std::make_shared<TDeflatedPieces>();
    // The whole text came at once: the earlier pieces are taken from its start, and from its
    // end once a piece ends where one of them did and the rest is theirs (sameTail bytes at the
    // end equal the earlier text's, which was shift bytes shorter).
    bool whole = false;
    // The whole text was taken on the caller's thread: no helper runs.
    bool onCaller = false;
    qsizetype sameTail = -1;
    qint64 shift = 0;

    Worker(int level, std::shared_ptr<const TDeflatedPieces> earlier) : reuse(std::move(earlier)) {
        crc = quint32(crc32(0, nullptr, 0));
        started = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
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

    // Deflates text[from, to) as one piece that ends on a byte boundary and not the stream.
    bool DeflatePiece(qsizetype from, qsizetype to) {
        if (deflateReset(&z) != Z_OK) return false;
        const qsizetype primed = qMax<qsizetype>(0, from - kWindow);
        if (from > primed &&
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(text.constData() + primed),
                                 uInt(from - primed)) != Z_OK)
            return false;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData() + from));
        z.avail_in = uInt(to - from);
        for (;;) {
            const qsizetype room = qMax<qsizetype>(kChunk, qsizetype(deflateBound(&z, z.avail_in)));
            const qsizetype at = compressed.size();
            compressed.resize(at + room);
            z.next_out = reinterpret_cast<Bytef*>(compressed.data() + at);
            z.avail_out = uInt(room);
            const int rc = deflate(&z, Z_SYNC_FLUSH);
            compressed.resize(at + room - qsizetype(z.avail_out));
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (z.avail_in == 0 && z.avail_out != 0) return true;
        }
    }

    // Adds a piece that an earlier archive deflated, beginning at start in this text.
    void CopyPiece(qint64 start, quint64 key, const TDeflatedPieces::Piece& piece) {
        compressed.append(piece.Deflated);
        crc = quint32(crc32_combine(crc, piece.Crc, piece.Length));
        made->ByKey.emplace(key, piece);
        made->Order.push_back({start, key});
    }

    // The earlier pieces that lie wholly within the bytes this text shares with the earlier
    // one at its start; and how many it shares at its end.
    void TakeEarlierHead() {
        const QByteArray& old = reuse->Text;
        const qsizetype limit = qMin(text.size(), old.size());
        qsizetype head = 0;
        constexpr qsizetype kStep = 4096;
        while (head + kStep <= limit &&
               std::memcmp(text.constData() + head, old.constData() + head, kStep) == 0)
            head += kStep;
        while (head < limit && text[head] == old[head])
            ++head;
        for (const TDeflatedPieces::Span& span : reuse->Order) {
            const auto it = reuse->ByKey.find(span.Key);
            if (span.Start != pieceStart || it == reuse->ByKey.end()) break;
            // The last piece ended with the earlier text, not where its lines chose.
            const qint64 end = span.Start + it->second.Length;
            if (end > head || (end == old.size() && end != text.size())) break;
            CopyPiece(span.Start, span.Key, it->second);
            pieceStart += it->second.Length;
        }
        scanned = pieceStart;
        qsizetype tail = 0;
        const qsizetype tailLimit = limit - head;
        const char* a = text.constData() + text.size();
        const char* b = old.constData() + old.size();
        while (tail + kStep <= tailLimit &&
               std::memcmp(a - tail - kStep, b - tail - kStep, kStep) == 0)
            tail += kStep;
        while (tail < tailLimit && a[-tail - 1] == b[-tail - 1])
            ++tail;
        sameTail = tail;
        shift = text.size() - old.size();
    }

    // After a piece closed at to: when the earlier archive had a piece start there too and all
    // from there on (with the bytes that prime it) is the same, its pieces end this text.
    void TakeEarlierTail(qsizetype to) {
        if (sameTail < 0 || to < kWindow || to - kWindow < text.size() - sameTail) return;
        const auto& order = reuse->Order;
        const qint64 oldStart = to - shift;
        auto at = std::lower_bound(
            order.begin(), order.end(), oldStart,
            [](const TDeflatedPieces::Span& span, qint64 start) { return span.Start < start; });
        if (at == order.end() || at->Start != oldStart) return;
        qint64 start = to;
        for (; at != order.end(); ++at) {
            const auto it = reuse->ByKey.find(at->Key);
            if (it == reuse->ByKey.end()) break;
            CopyPiece(start, at->Key, it->second);
            start += it->second.Length;
        }
        pieceStart = scanned = qsizetype(start);
        sameTail = -1;
    }

    bool ClosePiece(qsizetype to) {
        const qsizetype from = pieceStart;
        pieceStart = to;
        if (to == from) return true;
        const auto* bytes = reinterpret_cast<const Bytef*>(text.constData());
        const quint32 pieceCrc = quint32(crc32(0, bytes + from, uInt(to - from)));
        const quint64 key = PieceKey(text.constData(), from, to, pieceCrc);
        const TDeflatedPieces::Piece* earlier = nullptr;
        if (reuse) {
            const auto it = reuse->ByKey.find(key);
            if (it != reuse->ByKey.end() && it->second.Crc == pieceCrc &&
                it->second.Length == to - from)
                earlier = &it->second;
        }
        TDeflatedPieces::Piece piece;
        piece.Crc = pieceCrc;
        piece.Length = to - from;
        if (earlier) {
            piece.Deflated = earlier->Deflated;
            compressed.append(piece.Deflated);
        } else {
            const qsizetype at = compressed.size();
            if (!DeflatePiece(from, to)) return false;
            piece.Deflated = compressed.mid(at);
        }
        made->ByKey.emplace(key, std::move(piece));
        made->Order.push_back({from, key});
        crc = quint32(crc32_combine(crc, pieceCrc, to - from));
        TakeEarlierTail(to);
        return true;
    }

    // Adds chunk to the text and closes every piece that ends in it; with last, the stream too.
    bool Take(const QByteArray& chunk, bool last) {
        if (whole && text.isEmpty()) {
            text = chunk;
            if (reuse && !reuse->Text.isEmpty()) TakeEarlierHead();
        } else {
            text.append(chunk);
        }
        const char* data = text.constData();
        const qsizetype size = text.size();
        while (scanned < size) {
            const char* end =
                static_cast<const char*>(std::memchr(data + scanned, '\n', size_t(size - scanned)));
            if (!end) {
                scanned = size;
                break;
            }
            const qsizetype lineStart = scanned;
            scanned = end - data + 1;
            const qsizetype length = scanned - pieceStart;
            if (length < kMinPiece) continue;
            const quint64 pick =
                quint64(qHashBits(data + lineStart, size_t(scanned - lineStart), 0));
            if (length >= kMaxPiece || pick % kPickOneIn == 0) {
                if (!ClosePiece(scanned)) return false;
            }
        }
        // Text without line ends is cut where it must be.
        while (size - pieceStart >= 2 * kMaxPiece)
            if (!ClosePiece(pieceStart + kMaxPiece)) return false;
        if (!last) return true;
        if (!ClosePiece(size)) return false;
        compressed.append(kFinalBlock, 2);
        made->Text = text;
        return true;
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
                if (!Take(chunk, last)) {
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
        // The helper starts with the first bytes handed to it.
        if (!thread.joinable() && !onCaller) thread = std::thread([this] { Run(); });
        {
            std::lock_guard<std::mutex> hold(lock);
            chunks.push_back(std::move(chunk));
        }
        wake.notify_one();
    }
};

TStreamedEntry::TStreamedEntry(const QByteArray& name, int level,
                               std::shared_ptr<const TDeflatedPieces> reuse)
    : m_name(name) {
    if (level >= 1 && level <= 9 && IsSafeEntryName(name))
        m_worker = std::make_unique<Worker>(level, std::move(reuse));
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

void TStreamedEntry::FeedWhole(const QByteArray& text) {
    if (m_finished) return;
    if (m_fed != 0 || !m_worker || !m_worker->started) {
        Feed(text);
        return;
    }
    // All there is to do is known now, and most of it is copying: a helper thread would only
    // add the wait for it to be scheduled.
    m_fed = text.size();
    Worker& w = *m_worker;
    w.whole = true;
    w.onCaller = true;
    try {
        w.failed = !w.Take(text, true);
    } catch (...) {
        w.failed = true; // no memory for the output
    }
}

std::shared_ptr<const TDeflatedPieces> TStreamedEntry::Pieces(const QByteArray* sameText) const {
    if (!m_finished || !m_worker || m_worker->failed) return nullptr;
    if (sameText && sameText->size() == m_worker->made->Text.size())
        m_worker->made->Text = *sameText;
    return m_worker->made;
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
    if (!m_worker->onCaller) {
        m_worker->Hand(std::move(m_pending));
        {
            std::lock_guard<std::mutex> hold(m_worker->lock);
            m_worker->finishing = true;
        }
        m_worker->wake.notify_one();
        m_worker->thread.join();
    }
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
    Put32(out, 0x02014b50);  // central directory header
    Put16(out, 3 << 8 | 20); // made by: Unix, 2.0
    common(out);
    Put16(out, 0);              // no comment
    Put16(out, 0);              // disk 0
    Put16(out, 0);              // internal attributes
    Put32(out, 0100644u << 16); // a plain file, rw-r--r--
    Put32(out, 0);              // local header at the start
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
