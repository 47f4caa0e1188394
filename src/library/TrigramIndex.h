#pragma once
// Which lines of a song list can hold a given query: for every three-byte sequence of the folded
// text, the lines that contain it. A query of three bytes or more is looked for only in the lines
// that hold its rarest sequences, instead of in every line.
//
// Bytes are mapped to 64 classes before they are combined (letters and digits each have their own
// class, the rarer bytes share some), so a list can name lines that turn out not to hold the
// query: callers check each line they are given. A line that holds the query is never missed.
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <vector>

class TTrigramIndex {
public:
    // Indexes the lines of folded: line i is [starts[i], starts[i + 1] - 2), each followed by two
    // line-end bytes that are not indexed.
    void Build(const char* folded, const std::vector<qsizetype>& starts);
    void Clear();
    // The number of lines indexed.
    qsizetype Lines() const { return m_lines; }

    enum class Lookup {
        Candidates, // the lines that may hold the needle were handed to onCandidate
        Unusable,   // every sequence of the needle is in too many lines (or it is too short):
                    // scan every line instead
    };
    // Hands onCandidate, in increasing order, each line that may hold needle (folded, no line
    // ends). No line is handed out when some sequence of the needle is in no line at all.
    Lookup Candidates(QByteArrayView needle, const std::function<void(qsizetype line)>& onCandidate) const;

    // Bytes held, for the memory figures.
    qsizetype MemoryBytes() const;

private:
    static constexpr int kKeyBits = 18;
    static constexpr uint32_t kKeys = 1u << kKeyBits;
    // A sequence found in more than this share of the lines gets no list: it would hardly narrow
    // the search, and such lists (the shared folder's own path, "mp3", "stereo") are the longest.
    static constexpr qsizetype kCommonShare = 8;

    qsizetype m_lines = 0;
    // Lines of key k, as increasing line numbers stored as gaps in 7-bit groups (the first gap is
    // the line number itself): bytes [m_offsets[k], m_offsets[k + 1]) of m_postings.
    std::vector<uint32_t> m_offsets;
    std::vector<uint8_t> m_postings;
    std::vector<uint64_t> m_common; // bit k: key k is in too many lines to have a list
};
