#include "library/SongList.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr std::array<char, 256> MakeFoldTable() {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = char(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    return t;
}
constexpr std::array<char, 256> kFold = MakeFoldTable();

void FoldInto(char* out, const char* in, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i)
        out[i] = kFold[uchar(in[i])];
}

// How often a byte turns up in song lines (folded), roughly: letters by their English
// frequency, blanks, separators and digits as file names and the number fields have them.
constexpr std::array<uchar, 256> MakeCommonness() {
    std::array<uchar, 256> t{};
    const char* byFrequency = "etaoinshrdlcumwfgypbvkjxqz"; // most common first
    for (int i = 0; byFrequency[i]; ++i)
        t[uchar(byFrequency[i])] = uchar(200 - 7 * i);
    t[' '] = 250;
    t['\\'] = 190;
    t['\t'] = 190;
    t['0'] = 185;
    for (char c = '1'; c <= '9'; ++c)
        t[uchar(c)] = 150;
    t['.'] = 140;
    t['-'] = 120;
    t['\r'] = 100;
    t['\n'] = 100;
    return t;
}
constexpr std::array<uchar, 256> kCommonness = MakeCommonness();

// The two needle positions whose bytes are rarest in song lines: a place in the text where both
// agree is seldom a near miss, so few places need the full comparison.
struct Probe {
    qsizetype first;
    qsizetype second;
};
Probe ChooseProbe(const char* needle, qsizetype n) {
    if (n < 2) return {0, 0};
    qsizetype a = 0;
    for (qsizetype i = 1; i < n; ++i)
        if (kCommonness[uchar(needle[i])] < kCommonness[uchar(needle[a])]) a = i;
    qsizetype b = a == 0 ? 1 : 0;
    for (qsizetype i = 0; i < n; ++i)
        if (i != a && kCommonness[uchar(needle[i])] < kCommonness[uchar(needle[b])]) b = i;
    return {a, b};
}

// Checks the starts from i on, one at a time.
const char* FindTail(const char* hay, qsizetype i, qsizetype last, const char* needle, qsizetype n,
                     Probe p) {
    for (; i <= last; ++i) {
        if (hay[i + p.first] == needle[p.first] && hay[i + p.second] == needle[p.second] &&
            std::memcmp(hay + i, needle, size_t(n)) == 0)
            return hay + i;
    }
    return nullptr;
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen (or, with AVX2, thirty-two) starts at a time: compare the two probe bytes, and the
// whole needle only where both agree.
const char* FindSse2(const char* hay, qsizetype hayLen, const char* needle, qsizetype n, Probe p) {
    const qsizetype last = hayLen - n;
    const __m128i x = _mm_set1_epi8(needle[p.first]);
    const __m128i y = _mm_set1_epi8(needle[p.second]);
    qsizetype i = 0;
    for (; i + 15 <= last; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + p.first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + p.second));
        unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, x), _mm_cmpeq_epi8(b, y))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(hay + i + bit, needle, size_t(n)) == 0) return hay + i + bit;
            mask &= mask - 1;
        }
    }
    return FindTail(hay, i, last, needle, n, p);
}

__attribute__((target("avx2"))) const char* FindAvx2(const char* hay, qsizetype hayLen,
                                                     const char* needle, qsizetype n, Probe p) {
    const qsizetype last = hayLen - n;
    const __m256i x = _mm256_set1_epi8(needle[p.first]);
    const __m256i y = _mm256_set1_epi8(needle[p.second]);
    qsizetype i = 0;
    for (; i + 31 <= last; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + p.first));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + p.second));
        unsigned mask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, x), _mm256_cmpeq_epi8(b, y))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(hay + i + bit, needle, size_t(n)) == 0) return hay + i + bit;
            mask &= mask - 1;
        }
    }
    return FindTail(hay, i, last, needle, n, p);
}

using FindFunction = const char* (*)(const char*, qsizetype, const char*, qsizetype, Probe);
FindFunction PickFind() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? FindAvx2 : FindSse2;
}
#else
const char* FindPlain(const char* hay, qsizetype hayLen, const char* needle, qsizetype n, Probe p) {
    return FindTail(hay, 0, hayLen - n, needle, n, p);
}
using FindFunction = decltype(&FindPlain);
FindFunction PickFind() {
    return FindPlain;
}
#endif

// First position of the needle in hay, or nullptr.
const char* Find(const char* hay, qsizetype hayLen, const char* needle, qsizetype n, Probe p) {
    if (n > hayLen) return nullptr;
    if (n == 1) return static_cast<const char*>(std::memchr(hay, needle[0], size_t(hayLen)));
    static const FindFunction findMany = PickFind();
    return findMany(hay, hayLen, needle, n, p);
}

enum class Number { Ok, Bad };

// A decimal integer with an optional sign that fits an int.
Number ParseInt(QByteArrayView text, int* value) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return Number::Bad;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return Number::Bad;
        v = v * 10 + (c - '0');
        if (v > qint64(INT_MAX) + 1) return Number::Bad;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return Number::Bad;
    *value = int(v);
    return Number::Ok;
}

// Everything up to and including the first TAB dropped; without a TAB nothing is dropped.
QByteArrayView DropThroughTab(QByteArrayView s) {
    const qsizetype tab = s.indexOf('\t');
    return tab < 0 ? s : s.sliced(tab + 1);
}

// Calls take(line) for each line of text, a CR LF, a lone CR or a lone LF ending each.
template <typename Take> void ForEachFileLine(QByteArrayView text, Take take) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* start = p;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        take(QByteArrayView(start, p - start));
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
    }
}

} // namespace

char FoldAscii(char c) {
    return kFold[uchar(c)];
}

bool SongLineQualityOk(QByteArrayView line, int minFrequency, int minBitrate, bool* notANumber) {
    QByteArrayView s = DropThroughTab(DropThroughTab(line));
    qsizetype tab = s.indexOf('\t');
    if (tab <= 0) return false; // no TAB, or an empty bit rate
    int bitrate = 0;
    if (ParseInt(s.first(tab), &bitrate) != Number::Ok) {
        if (notANumber) *notANumber = true;
        return false;
    }
    if (bitrate < minBitrate) return false;
    s = s.sliced(tab + 1);
    tab = s.indexOf('\t');
    if (tab < 0) return false;
    int frequency = 0;
    if (ParseInt(s.first(tab), &frequency) != Number::Ok) {
        if (notANumber) *notANumber = true;
        return false;
    }
    return frequency >= minFrequency;
}

void TSongList::Clear() {
    m_raw.clear();
    m_folded.clear();
    m_starts.assign(1, 0);
    m_index.Clear();
}

void TSongList::Reserve(qsizetype bytes, qsizetype lines) {
    m_raw.reserve(bytes);
    m_starts.reserve(size_t(lines) + 1);
}

void TSongList::Append(QByteArrayView line) {
    // A line end inside would make two lines of the file; take them as the file would.
    if (line.contains('\r') || line.contains('\n')) {
        ForEachFileLine(line, [this](QByteArrayView part) { Append(part); });
        return;
    }
    m_raw.append(line.data(), line.size());
    m_raw.append("\r\n", 2);
    m_starts.push_back(m_raw.size());
}

void TSongList::AppendFileLines(QByteArrayView text) {
    qsizetype at = m_raw.size();
    m_raw.append(text.data(), text.size());
    const char* data = m_raw.constData();
    const qsizetype end = m_raw.size();
    while (at < end) {
        const void* lf = std::memchr(data + at, '\n', size_t(end - at));
        if (!lf) break;
        at = static_cast<const char*>(lf) - data + 1;
        m_starts.push_back(at);
    }
}

void TSongList::PrepareSearch() const {
    const qsizetype done = m_folded.size();
    if (done != m_raw.size()) {
        m_folded.resize(m_raw.size());
        FoldInto(m_folded.data() + done, m_raw.constData() + done, m_raw.size() - done);
    }
    if (m_index.Lines() != Count()) m_index.Build(m_folded.constData(), m_starts);
}

QByteArrayView TSongList::Line(qsizetype i) const {
    const qsizetype start = m_starts[size_t(i)];
    return QByteArrayView(m_raw.constData() + start, m_starts[size_t(i) + 1] - 2 - start);
}

QByteArrayList TSongList::Lines() const {
    QByteArrayList out;
    out.reserve(Count());
    for (qsizetype i = 0; i < Count(); ++i)
        out.append(Line(i).toByteArray());
    return out;
}

void TSongList::SetFileText(const QByteArray& text) {
    Clear();
    // The usual file is all CR LF lines: keep its bytes as they are and only note the lines.
    const char* p = text.constData();
    const char* end = p + text.size();
    m_starts.reserve(size_t(text.size() / 64) + 1);
    for (const char* q = p; q < end;) {
        const char* cr = static_cast<const char*>(std::memchr(q, '\r', size_t(end - q)));
        if (!cr || cr + 1 == end || cr[1] != '\n' || std::memchr(q, '\n', size_t(cr - q))) {
            Clear();
            Reserve(text.size() + text.size() / 16, text.size() / 64);
            Append(text);
            return;
        }
        q = cr + 2;
        m_starts.push_back(q - p);
    }
    m_raw = text;
}

bool TSongList::LoadFromFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        Clear();
        return false;
    }
    SetFileText(f.readAll());
    return true;
}

void TSongList::Search(QByteArrayView query, int minFrequency, int minBitrate, QByteArrayList& hits,
                       bool* sawBadNumber) const {
    ForEachHit(
        query, minFrequency, minBitrate,
        [&hits](QByteArrayView line) { hits.append(line.toByteArray()); }, sawBadNumber);
}

void TSongList::ForEachHit(QByteArrayView query, int minFrequency, int minBitrate,
                           const std::function<void(QByteArrayView)>& onHit,
                           bool* sawBadNumber) const {
    // A line never holds a line end, so a query with one holds in no line.
    if (query.contains('\r') || query.contains('\n')) return;
    const qsizetype lines = Count();
    if (query.isEmpty()) {
        for (qsizetype i = 0; i < lines; ++i) {
            const QByteArrayView line = Line(i);
            if (SongLineQualityOk(line, minFrequency, minBitrate, sawBadNumber)) onHit(line);
        }
        return;
    }
    PrepareSearch();
    // Queries are short (they come in one datagram): fold into a buffer on the stack.
    char small[512];
    QByteArray large;
    char* needle = small;
    if (query.size() > qsizetype(sizeof small)) {
        large.resize(query.size());
        needle = large.data();
    }
    FoldInto(needle, query.data(), query.size());
    const Probe probe = ChooseProbe(needle, query.size());

    const char* base = m_folded.constData();
    const char* raw = m_raw.constData();
    // Only the lines that hold the query's rarest sequences need a look.
    const auto lookup = m_index.Candidates(
        QByteArrayView(needle, query.size()), [&](qsizetype i) {
            const qsizetype start = m_starts[size_t(i)];
            const qsizetype length = m_starts[size_t(i) + 1] - 2 - start;
            if (!Find(base + start, length, needle, query.size(), probe)) return;
            const QByteArrayView line(raw + start, length);
            if (SongLineQualityOk(line, minFrequency, minBitrate, sawBadNumber)) onHit(line);
        });
    if (lookup == TTrigramIndex::Lookup::Candidates) return;

    const qsizetype size = m_folded.size();
    qsizetype pos = 0; // always the start of a line
    while (pos < size) {
        const char* hit = Find(base + pos, size - pos, needle, query.size(), probe);
        if (!hit) break;
        // The line around the hit; the search goes on at the next line.
        const void* lf = memrchr(base + pos, '\n', size_t(hit - (base + pos)));
        const qsizetype start = lf ? static_cast<const char*>(lf) - base + 1 : pos;
        const char* cr =
            static_cast<const char*>(std::memchr(hit, '\r', size_t(size - (hit - base))));
        const qsizetype end = cr - base; // every line ends with CR LF
        const QByteArrayView line(raw + start, end - start);
        if (SongLineQualityOk(line, minFrequency, minBitrate, sawBadNumber)) onHit(line);
        pos = end + 2;
    }
}

void TSongRecords::Clear() {
    *this = TSongRecords();
}

void TSongRecords::Append(QByteArrayView line) {
    const qsizetype tab = line.indexOf('\t');
    const qsizetype cut = (tab >= 0 ? line.first(tab) : line).lastIndexOf('\\');
    quint32 folder = 0;
    if (cut >= 0) {
        const QByteArrayView name = line.first(cut);
        // A run of lines in one folder shares its bytes; a folder seen before the run began is
        // stored again, which costs no more than the plain line would.
        const quint32 previous = m_folderOf.isEmpty() ? 0 : m_folderOf.constLast();
        if (previous != 0 && name == Folder(Count() - 1)) {
            folder = previous;
        } else {
            m_folderBytes.append(name.data(), name.size());
            m_folders.append(quint32(m_folderBytes.size()));
            folder = quint32(m_folders.size() - 1);
        }
    }
    m_tails.append(quint32(m_tailBytes.size()));
    m_folderOf.append(folder);
    const QByteArrayView tail = line.sliced(cut + 1);
    m_tailBytes.append(tail.data(), tail.size());
}

void TSongRecords::AppendFileLines(QByteArrayView text) {
    ForEachFileLine(text, [this](QByteArrayView line) { Append(line); });
}

QByteArrayView TSongRecords::Folder(qsizetype i) const {
    const quint32 folder = m_folderOf[i];
    if (folder == 0) return QByteArrayView();
    const quint32 from = m_folders[folder - 1];
    return QByteArrayView(m_folderBytes.constData() + from, m_folders[folder] - from);
}

QByteArrayView TSongRecords::Tail(qsizetype i) const {
    const qsizetype from = m_tails[i];
    const qsizetype to = i + 1 < Count() ? qsizetype(m_tails[i + 1]) : m_tailBytes.size();
    return QByteArrayView(m_tailBytes.constData() + from, to - from);
}

QByteArray TSongRecords::Line(qsizetype i) const {
    const QByteArrayView tail = Tail(i);
    if (m_folderOf[i] == 0) return tail.toByteArray();
    const QByteArrayView folder = Folder(i);
    QByteArray line;
    line.reserve(folder.size() + 1 + tail.size());
    line.append(folder.data(), folder.size());
    line.append('\\');
    line.append(tail.data(), tail.size());
    return line;
}

QByteArrayList TSongRecords::Lines() const {
    QByteArrayList out;
    out.reserve(Count());
    for (qsizetype i = 0; i < Count(); ++i)
        out.append(Line(i));
    return out;
}

qsizetype TSongRecords::MemoryBytes() const {
    return m_tailBytes.size() + m_folderBytes.size() +
           qsizetype(sizeof(quint32)) * (m_tails.size() + m_folderOf.size() + m_folders.size());
}

void TSongRecords::Reserve(qsizetype bytes, qsizetype lines) {
    m_tailBytes.reserve(bytes);
    m_tails.reserve(lines);
    m_folderOf.reserve(lines);
}

void TSongRecords::Squeeze() {
    m_tailBytes.squeeze();
    m_tails.squeeze();
    m_folderOf.squeeze();
    m_folderBytes.squeeze();
    m_folders.squeeze();
}
