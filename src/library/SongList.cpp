#include "library/SongList.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// First position of needle (n >= 2 bytes) in hay, or nullptr. Compares the first and the last
// needle byte sixteen positions at a time and checks the rest only where both agree; song lines
// rarely agree on both, so most of the text is passed over at memory speed.
const char* FindBytes(const char* hay, qsizetype hayLen, const char* needle, qsizetype n) {
    if (n > hayLen) return nullptr;
    const qsizetype last = hayLen - n; // last possible start
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i final = _mm_set1_epi8(needle[n - 1]);
    for (; i + 15 <= last; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + n - 1));
        unsigned mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(hay + i + bit + 1, needle + 1, size_t(n - 2)) == 0)
                return hay + i + bit;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (hay[i] == needle[0] && hay[i + n - 1] == needle[n - 1] &&
            std::memcmp(hay + i + 1, needle + 1, size_t(n - 2)) == 0)
            return hay + i;
    }
    return nullptr;
}

const char* Find(const char* hay, qsizetype hayLen, const char* needle, qsizetype n) {
    if (n == 1) return static_cast<const char*>(std::memchr(hay, needle[0], size_t(hayLen)));
    return FindBytes(hay, hayLen, needle, n);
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
}

void TSongList::Reserve(qsizetype bytes, qsizetype lines) {
    m_raw.reserve(bytes);
    m_starts.reserve(size_t(lines) + 1);
}

void TSongList::Append(QByteArrayView line) {
    m_raw.append(line.data(), line.size());
    m_raw.append("\r\n", 2);
    m_starts.push_back(m_raw.size());
}

void TSongList::PrepareSearch() const {
    const qsizetype done = m_folded.size();
    if (done == m_raw.size()) return;
    m_folded.resize(m_raw.size());
    FoldInto(m_folded.data() + done, m_raw.constData() + done, m_raw.size() - done);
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
    const char* p = text.constData();
    const char* end = p + text.size();
    // The usual file is all CR LF lines: take it as it is.
    bool plain = text.isEmpty() || text.endsWith("\r\n");
    for (const char* q = p; plain && q < end;) {
        const char* cr = static_cast<const char*>(std::memchr(q, '\r', size_t(end - q)));
        const char* lf = static_cast<const char*>(std::memchr(q, '\n', size_t(end - q)));
        if (!cr || lf != cr + 1)
            plain = false;
        else
            q = lf + 1;
    }
    if (plain) {
        m_raw = text;
        m_starts.reserve(size_t(text.count('\n')) + 1);
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i] == '\n') m_starts.push_back(i + 1);
        return;
    }
    Reserve(text.size() + text.size() / 16, text.size() / 64);
    while (p < end) {
        const char* start = p;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        Append(QByteArrayView(start, p - start));
        if (p < end && *p == '\r') ++p;
        if (p < end && *p == '\n') ++p;
    }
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
    // A line never holds a line end, so a query with one holds in no line.
    if (query.contains('\r') || query.contains('\n')) return;
    const qsizetype lines = Count();
    if (query.isEmpty()) {
        for (qsizetype i = 0; i < lines; ++i) {
            const QByteArrayView line = Line(i);
            if (SongLineQualityOk(line, minFrequency, minBitrate, sawBadNumber))
                hits.append(line.toByteArray());
        }
        return;
    }
    PrepareSearch();
    QByteArray needle(query.size(), Qt::Uninitialized);
    FoldInto(needle.data(), query.data(), query.size());

    const char* base = m_folded.constData();
    const qsizetype size = m_folded.size();
    qsizetype pos = 0;
    while (pos < size) {
        const char* hit = Find(base + pos, size - pos, needle.constData(), needle.size());
        if (!hit) break;
        const qsizetype at = hit - base;
        // The line that holds the hit; the search goes on at the next line.
        const auto next = std::upper_bound(m_starts.begin(), m_starts.end(), at);
        const qsizetype index = qsizetype(next - m_starts.begin()) - 1;
        const QByteArrayView line = Line(index);
        if (SongLineQualityOk(line, minFrequency, minBitrate, sawBadNumber))
            hits.append(line.toByteArray());
        pos = *next;
    }
}
