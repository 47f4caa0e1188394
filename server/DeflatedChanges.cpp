#include "DeflatedChanges.h"

#include <QDateTime>

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace {

// Parts made for single sequences are let go, all of them, when they hold more than this: they
// are remade on demand, and most are asked for within a keep-alive interval of being made.
constexpr qint64 kPartBudget = 32 * 1024 * 1024;
// The end of a deflate stream: an empty final block of fixed codes.
constexpr char kFinalBlock[2] = {0x03, 0x00};

void Put16(char*& out, quint32 v) {
    *out++ = char(v & 0xFF);
    *out++ = char((v >> 8) & 0xFF);
}
void Put32(char*& out, quint32 v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// The MS-DOS date and time of a zip entry (local time, two-second steps, 1980 at the earliest),
// worked out once a second: the time zone lookup would cost more than the rest of a small
// answer.
void DosDateTime(quint32* time, quint32* date) {
    thread_local std::time_t worked = -1;
    thread_local quint32 dosTime = 0, dosDate = 0;
    const std::time_t now = std::time(nullptr);
    if (now != worked) {
        worked = now;
        const QDateTime local = QDateTime::currentDateTime();
        const QDate d = local.date();
        const QTime t = local.time();
        if (d.year() < 1980) {
            dosTime = 0;
            dosDate = (1 << 5) | 1;
        } else {
            dosTime = quint32(t.hour() << 11 | t.minute() << 5 | t.second() / 2);
            dosDate = quint32((d.year() - 1980) << 9 | d.month() << 5 | d.day());
        }
    }
    *time = dosTime;
    *date = dosDate;
}

} // namespace

// One raw deflate stream per level, reset for every part (setting one up costs far more).
struct DeflatedChanges::Streams {
    z_stream fast{};
    z_stream whole{};
    int fastLevel = 0;
    bool fastReady = false;
    bool wholeReady = false;
    ~Streams() {
        if (fastReady) deflateEnd(&fast);
        if (wholeReady) deflateEnd(&whole);
    }
};

DeflatedChanges::DeflatedChanges(int linesPerBlock, int level, int wholeLevel)
    : m_linesPerBlock(qMax(1, linesPerBlock)), m_level(qBound(1, level, 9)),
      m_wholeLevel(qBound(1, wholeLevel, 9)), m_streams(new Streams) {}

DeflatedChanges::~DeflatedChanges() {
    delete m_streams;
}

void DeflatedChanges::SetLevel(int level) {
    level = qBound(1, level, 9);
    if (level == m_level) return;
    m_level = level;
    for (Block& block : m_blocks)
        ForgetParts(block);
}

void DeflatedChanges::Append(quint64 sequence, char marker, const QByteArray& line, qint64 nowMs) {
    if (sequence != m_next) {
        m_blocks.clear();
        m_partBytes = 0;
        m_next = sequence;
    }
    if (m_blocks.empty() || Full(m_blocks.back())) {
        m_blocks.emplace_back();
        Block& fresh = m_blocks.back();
        fresh.first = sequence;
        fresh.ends.reserve(size_t(m_linesPerBlock));
        fresh.dropped.reserve(size_t(m_linesPerBlock));
        fresh.text.reserve(qsizetype(m_linesPerBlock) * (line.size() + 1));
    }
    Block& block = m_blocks.back();
    // What was made for the block's newest line so far no longer reaches its end.
    ForgetParts(block);
    block.text += marker;
    block.text += line;
    block.ends.push_back(quint32(block.text.size()));
    block.dropped.push_back(false);
    ++block.live;
    block.newestMs = nowMs;
    ++m_next;
}

void DeflatedChanges::Drop(quint64 sequence) {
    Block* block = BlockOf(sequence);
    if (!block) return;
    const size_t index = size_t(sequence - block->first);
    if (block->dropped[index]) return;
    block->dropped[index] = true;
    --block->live;
    block->whole = Part();
    ForgetParts(*block);
}

void DeflatedChanges::Trim(qint64 keepFromMs) {
    // The block still filling stays: the next line goes there.
    while (m_blocks.size() > 1 && m_blocks.front().newestMs < keepFromMs) {
        m_partBytes -= m_blocks.front().partBytes;
        m_blocks.pop_front();
    }
}

bool DeflatedChanges::Covers(quint64 after) const {
    if (after >= m_next) return false;
    const quint64 oldest = m_blocks.empty() ? m_next : m_blocks.front().first;
    return after + 1 >= oldest;
}

DeflatedChanges::Block* DeflatedChanges::BlockOf(quint64 sequence) {
    return const_cast<Block*>(std::as_const(*this).BlockOf(sequence));
}

const DeflatedChanges::Block* DeflatedChanges::BlockOf(quint64 sequence) const {
    if (m_blocks.empty() || sequence < m_blocks.front().first || sequence >= m_next) return nullptr;
    // Every block but the last is full, so a block's place follows from the sequence.
    return &m_blocks[size_t((sequence - m_blocks.front().first) / quint64(m_linesPerBlock))];
}

QByteArray DeflatedChanges::TextAfter(quint64 after) const {
    QByteArray text;
    for (quint64 sequence = after + 1; sequence < m_next;) {
        const Block* block = BlockOf(sequence);
        if (!block) break;
        for (size_t i = size_t(sequence - block->first); i < block->ends.size(); ++i) {
            if (block->dropped[i]) continue;
            const quint32 start = i == 0 ? 0 : block->ends[i - 1];
            text.append(block->text.constData() + start, qsizetype(block->ends[i] - start));
        }
        sequence = block->first + block->ends.size();
    }
    return text;
}

bool DeflatedChanges::Deflate(const Block& block, quint64 from, quint64 to, int level, Part* part) {
    const bool whole = level == m_wholeLevel && from == block.first && Full(block);
    z_stream& z = whole ? m_streams->whole : m_streams->fast;
    bool& ready = whole ? m_streams->wholeReady : m_streams->fastReady;
    if (!whole && ready && m_streams->fastLevel != level) {
        deflateEnd(&z);
        ready = false;
    }
    if (!ready) {
        z = z_stream{};
        if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        ready = true;
        if (!whole) m_streams->fastLevel = level;
    } else if (deflateReset(&z) != Z_OK) {
        return false;
    }

    const size_t first = size_t(from - block.first);
    const size_t last = size_t(to - block.first);
    const quint32 start = first == 0 ? 0 : block.ends[first - 1];
    const quint32 end = block.ends[last];
    QByteArray out(qsizetype(deflateBound(&z, uLong(end - start))) + 16, Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    quint32 crc = quint32(crc32(0, nullptr, 0));
    qint64 length = 0;
    // The lines not dropped go in as runs, without being copied together first.
    size_t i = first;
    while (i <= last) {
        if (block.dropped[i]) {
            ++i;
            continue;
        }
        const quint32 runStart = i == 0 ? 0 : block.ends[i - 1];
        while (i <= last && !block.dropped[i])
            ++i;
        const quint32 runEnd = block.ends[i - 1];
        const auto* bytes = reinterpret_cast<const Bytef*>(block.text.constData() + runStart);
        crc = quint32(crc32(crc, bytes, uInt(runEnd - runStart)));
        length += runEnd - runStart;
        z.next_in = const_cast<Bytef*>(bytes);
        z.avail_in = uInt(runEnd - runStart);
        if (deflate(&z, Z_NO_FLUSH) != Z_OK || z.avail_in != 0) return false;
    }
    // A full flush ends the part on a byte boundary with nothing referring back into it, so
    // parts made apart join into one stream.
    if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_out == 0) return false;
    out.truncate(out.size() - qsizetype(z.avail_out));
    part->deflated = length == 0 ? QByteArray() : out;
    part->crc = crc;
    part->length = length;
    part->to = to;
    part->valid = true;
    return true;
}

void DeflatedChanges::ForgetParts(Block& block) {
    if (block.parts.empty()) return;
    m_partBytes -= block.partBytes;
    block.partBytes = 0;
    block.parts.clear();
}

const DeflatedChanges::Part* DeflatedChanges::PartOf(Block& block, quint64 from) {
    const quint64 to = block.first + block.ends.size() - 1;
    if (from == block.first && Full(block)) {
        if (!block.whole.valid && !Deflate(block, from, to, m_wholeLevel, &block.whole))
            return nullptr;
        return &block.whole;
    }
    auto it = block.parts.find(from);
    if (it != block.parts.end() && it->second.valid && it->second.to == to) return &it->second;
    Part part;
    if (!Deflate(block, from, to, m_level, &part)) return nullptr;
    const qint64 bytes = part.deflated.size() + 64;
    if (it != block.parts.end()) {
        block.partBytes -= it->second.deflated.size() + 64;
        m_partBytes -= it->second.deflated.size() + 64;
        it->second = std::move(part);
    } else {
        it = block.parts.emplace(from, std::move(part)).first;
    }
    block.partBytes += bytes;
    m_partBytes += bytes;
    return &it->second;
}

QByteArray DeflatedChanges::ZipAfter(quint64 after, const QByteArray& name) {
    if (!Covers(after) || name.isEmpty() || name.size() > 0xFFFF) return {};
    if (m_partBytes > kPartBudget) {
        for (Block& block : m_blocks)
            ForgetParts(block);
    }
    // The parts are held by value (shared bytes): making one may let go of another's map entry.
    struct Piece {
        QByteArray deflated;
        quint32 crc;
        qint64 length;
    };
    std::vector<Piece> pieces;
    qint64 packed = 2;
    for (quint64 sequence = after + 1; sequence < m_next;) {
        Block* block = BlockOf(sequence);
        if (!block) return {};
        const Part* part = PartOf(*block, sequence);
        if (!part) return {};
        if (part->length > 0) {
            pieces.push_back({part->deflated, part->crc, part->length});
            packed += part->deflated.size();
        }
        sequence = block->first + block->ends.size();
    }
    quint32 crc = quint32(crc32(0, nullptr, 0));
    qint64 length = 0;
    for (const Piece& piece : pieces) {
        crc = quint32(crc32_combine(crc, piece.crc, z_off_t(piece.length)));
        length += piece.length;
    }
    constexpr qint64 kMax = std::numeric_limits<quint32>::max();
    if (length >= kMax || packed >= kMax) return {};

    quint32 time = 0, date = 0;
    DosDateTime(&time, &date);
    const qint64 nameLength = name.size();
    const qint64 localSize = 30 + nameLength;
    const qint64 centralSize = 46 + nameLength;
    QByteArray zip(localSize + packed + centralSize + 22, Qt::Uninitialized);
    char* out = zip.data();
    auto common = [&] {
        Put16(out, 20);     // version needed to extract: 2.0, deflate
        Put16(out, 0x0002); // deflated with the maximum compression option
        Put16(out, 8);      // deflate
        Put16(out, time);
        Put16(out, date);
        Put32(out, crc);
        Put32(out, quint32(packed));
        Put32(out, quint32(length));
        Put16(out, quint32(nameLength));
        Put16(out, 0); // no extra field
    };
    Put32(out, 0x04034b50); // local file header
    common();
    memcpy(out, name.constData(), size_t(nameLength));
    out += nameLength;
    for (const Piece& piece : pieces) {
        memcpy(out, piece.deflated.constData(), size_t(piece.deflated.size()));
        out += piece.deflated.size();
    }
    memcpy(out, kFinalBlock, 2);
    out += 2;
    const quint32 centralAt = quint32(out - zip.constData());
    Put32(out, 0x02014b50);  // central directory header
    Put16(out, 3 << 8 | 20); // made by: Unix, 2.0
    common();
    Put16(out, 0);              // no comment
    Put16(out, 0);              // disk 0
    Put16(out, 0);              // internal attributes
    Put32(out, 0100644u << 16); // a plain file, rw-r--r--
    Put32(out, 0);              // local header at the start
    memcpy(out, name.constData(), size_t(nameLength));
    out += nameLength;
    Put32(out, 0x06054b50); // end of central directory
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, quint32(centralSize));
    Put32(out, centralAt);
    Put16(out, 0); // no comment
    Q_ASSERT(out == zip.constData() + zip.size());
    return zip;
}

qint64 DeflatedChanges::PendingBytes() const {
    qint64 bytes = 0;
    for (const Block& block : m_blocks) {
        if (Full(block) && !block.whole.valid) bytes += block.text.size();
    }
    return bytes;
}

void DeflatedChanges::Prepare(qint64 budgetBytes) {
    for (Block& block : m_blocks) {
        if (budgetBytes <= 0) return;
        if (!Full(block) || block.whole.valid) continue;
        budgetBytes -= block.text.size();
        if (!PartOf(block, block.first)) return;
    }
}

qint64 DeflatedChanges::HeldBytes() const {
    qint64 bytes = m_partBytes;
    for (const Block& block : m_blocks) {
        bytes += qint64(sizeof(Block)) + block.text.capacity() +
                 qint64(block.ends.capacity() * sizeof(quint32)) +
                 qint64(block.dropped.capacity() / 8) + block.whole.deflated.size();
    }
    return bytes;
}
