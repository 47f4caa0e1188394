#include "library/TrigramIndex.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

// Letters, digits and the usual punctuation of file names each have a class of their own; every
// other byte shares one of sixteen. Upper-case letters share the class of their lower case.
constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = uint8_t(48 + c % 16);
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = uint8_t(1 + c - 'a');
        t[c - 'a' + 'A'] = t[c];
    }
    for (int c = '0'; c <= '9'; ++c)
        t[c] = uint8_t(27 + c - '0');
    const char own[] = " \\\t.-_()'&,";
    for (int i = 0; own[i]; ++i)
        t[uint8_t(own[i])] = uint8_t(37 + i);
    return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline uint8_t ClassOf(char c) {
    return kClass[uint8_t(c)];
}

inline int GapBytes(uint32_t gap) {
    int n = 1;
    while (gap >= 128) {
        gap >>= 7;
        ++n;
    }
    return n;
}

inline uint8_t* PutGap(uint8_t* out, uint32_t gap) {
    while (gap >= 128) {
        *out++ = uint8_t(gap | 128);
        gap >>= 7;
    }
    *out++ = uint8_t(gap);
    return out;
}

inline uint32_t GetGap(const uint8_t*& in) {
    uint32_t gap = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *in++;
        gap |= uint32_t(b & 127) << shift;
        if (b < 128) return gap;
    }
}

// Calls visit(key) for each three-byte sequence of the line, in order (keys may repeat).
template <typename F> void ForEachKey(const char* p, qsizetype len, uint32_t mask, F&& visit) {
    if (len < 3) return;
    uint32_t key = uint32_t(ClassOf(p[0])) << 6 | ClassOf(p[1]);
    for (qsizetype j = 2; j < len; ++j) {
        key = ((key << 6) | ClassOf(p[j])) & mask;
        visit(key);
    }
}

// Calls visit(line, key) for each three-byte sequence of each line of folded, line by line.
template <typename F>
void ForEachLineKey(const char* folded, const std::vector<qsizetype>& starts, qsizetype lines,
                    uint32_t mask, F&& visit) {
    for (qsizetype i = 0; i < lines; ++i) {
        const qsizetype start = starts[size_t(i)];
        const uint32_t line = uint32_t(i);
        ForEachKey(folded + start, starts[size_t(i) + 1] - 2 - start, mask,
                   [&](uint32_t key) { visit(line, key); });
    }
}

// Reads the increasing line numbers of one list.
struct ListReader {
    const uint8_t* in;
    const uint8_t* end;
    uint32_t line = 0;
    bool first = true;
    bool Next() {
        if (in == end) return false;
        const uint32_t gap = GetGap(in);
        line = first ? gap : line + gap;
        first = false;
        return true;
    }
};

} // namespace

void TTrigramIndex::Clear() {
    m_lines = 0;
    m_offsets.clear();
    m_offsets.shrink_to_fit();
    m_postings.clear();
    m_postings.shrink_to_fit();
    m_common.clear();
    m_common.shrink_to_fit();
}

void TTrigramIndex::Build(const char* folded, const std::vector<qsizetype>& starts) {
    Clear();
    const qsizetype lines = qsizetype(starts.size()) - 1;
    if (lines <= 0 || lines >= qsizetype(std::numeric_limits<uint32_t>::max())) return;
    const uint32_t mask = kKeys - 1;

    // First pass: how many lines hold each key and how many bytes its list needs. What one key
    // needs sits together, so that each sequence costs one cache line.
    struct Tally {
        uint32_t last = 0; // 1 + the last line that held the key, 0 for none
        uint32_t count = 0;
        uint64_t bytes = 0; // in the second pass: where the next gap goes
    };
    std::vector<Tally> tally(kKeys);
    ForEachLineKey(folded, starts, lines, mask, [&](uint32_t line, uint32_t key) {
        Tally& t = tally[key];
        if (t.last == line + 1) return;
        t.bytes += uint64_t(GapBytes(t.last == 0 ? line : line - (t.last - 1)));
        ++t.count;
        t.last = line + 1;
    });

    m_common.assign(kKeys / 64, 0);
    const uint32_t commonAbove = uint32_t(std::max<qsizetype>(lines / kCommonShare, 32));
    m_offsets.resize(size_t(kKeys) + 1);
    uint64_t total = 0;
    for (uint32_t k = 0; k < kKeys; ++k) {
        m_offsets[k] = uint32_t(total);
        Tally& t = tally[k];
        t.last = 0;
        if (t.count > commonAbove) {
            m_common[k / 64] |= uint64_t(1) << (k % 64);
            t.count = 0; // marks the key as having no list in the second pass
            continue;
        }
        const uint64_t need = t.bytes;
        t.bytes = total;
        total += need;
        if (total > std::numeric_limits<uint32_t>::max()) {
            Clear();
            return;
        }
    }
    m_offsets[kKeys] = uint32_t(total);

    // Second pass: write the lists.
    m_postings.resize(size_t(total));
    uint8_t* out = m_postings.data();
    ForEachLineKey(folded, starts, lines, mask, [&](uint32_t line, uint32_t key) {
        Tally& t = tally[key];
        if (t.last == line + 1 || t.count == 0) return;
        t.bytes = uint64_t(PutGap(out + t.bytes, t.last == 0 ? line : line - (t.last - 1)) - out);
        t.last = line + 1;
    });
    m_lines = lines;
}

TTrigramIndex::Lookup
TTrigramIndex::Candidates(QByteArrayView needle,
                          const std::function<void(qsizetype line)>& onCandidate) const {
    if (m_lines == 0 || needle.size() < 3) return Lookup::Unusable;
    // The two shortest lists among the needle's keys.
    struct Span {
        uint32_t begin = 0, end = 0;
        uint32_t Size() const { return end - begin; }
    };
    Span best[2];
    int found = 0;
    bool empty = false;
    ForEachKey(needle.data(), needle.size(), kKeys - 1, [&](uint32_t key) {
        if (empty || (m_common[key / 64] >> (key % 64) & 1)) return;
        const Span s{m_offsets[key], m_offsets[key + 1]};
        if (s.Size() == 0) {
            empty = true;
            return;
        }
        for (int i = 0; i < found; ++i)
            if (best[i].begin == s.begin) return; // the same key again
        if (found < 2) {
            best[found++] = s;
        } else if (s.Size() < best[1].Size()) {
            best[1] = s;
        }
        if (found == 2 && best[1].Size() < best[0].Size()) std::swap(best[0], best[1]);
    });
    if (empty) return Lookup::Candidates;
    if (found == 0) return Lookup::Unusable;

    const uint8_t* data = m_postings.data();
    ListReader driver{data + best[0].begin, data + best[0].end};
    // A second list much longer than the first costs more to walk than it saves.
    if (found == 1 || best[1].Size() > 16 * best[0].Size()) {
        while (driver.Next())
            onCandidate(qsizetype(driver.line));
        return Lookup::Candidates;
    }
    ListReader other{data + best[1].begin, data + best[1].end};
    if (!other.Next()) return Lookup::Candidates;
    while (driver.Next()) {
        while (other.line < driver.line)
            if (!other.Next()) return Lookup::Candidates;
        if (other.line == driver.line) onCandidate(qsizetype(driver.line));
    }
    return Lookup::Candidates;
}

qsizetype TTrigramIndex::MemoryBytes() const {
    return qsizetype(m_offsets.capacity() * sizeof(uint32_t) + m_postings.capacity() +
                     m_common.capacity() * sizeof(uint64_t));
}
