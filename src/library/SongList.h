#pragma once
// The song lines of one song database (our own or another user's file list), kept ready for the
// case-insensitive substring search that every peer's query runs over them.
//
// A song line is five TAB-separated fields: full file name (wire form), size in bytes, bit rate
// in kbit/s, frequency in Hz, "Mono" or "Stereo"; the last three are empty when the header could
// not be read.
#include "library/TrigramIndex.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <vector>

class TSongList {
public:
    void Clear();
    // Makes room for lines of about this many bytes in all.
    void Reserve(qsizetype bytes, qsizetype lines);
    // Appends one line (without its line end). Text with line ends inside becomes the lines a
    // song database file of that text would hold.
    void Append(QByteArrayView line);
    // Appends lines as FileBytes holds them: each ended by CR LF, with no other CR or LF.
    void AppendFileLines(QByteArrayView text);

    qsizetype Count() const { return qsizetype(m_starts.size()) - 1; }
    bool IsEmpty() const { return Count() == 0; }
    // Line i without its line end; valid until the list changes.
    QByteArrayView Line(qsizetype i) const;
    QByteArrayList Lines() const;
    // The lines each ended by CR LF: the bytes of a song database file.
    const QByteArray& FileBytes() const { return m_raw; }

    // Replaces the lines by those of a song database file: lines end with CR LF, LF or CR; the
    // last line needs no line end.
    void SetFileText(const QByteArray& text);
    // False (and an empty list) when the file cannot be read.
    bool LoadFromFile(const QString& path);

    // Appends to hits, in order, every line that holds query as one substring (A-Z and a-z
    // compared alike, every other byte exactly) and passes SongLineQualityOk. An empty query
    // holds in every line. *sawBadNumber is set when a line's bit rate or frequency was not a
    // number.
    void Search(QByteArrayView query, int minFrequency, int minBitrate, QByteArrayList& hits,
                bool* sawBadNumber = nullptr) const;
    // The same without copying: onHit sees each matching line in place (valid only during the
    // call), so a hot caller can pack hits straight into datagrams.
    void ForEachHit(QByteArrayView query, int minFrequency, int minBitrate,
                    const std::function<void(QByteArrayView)>& onHit,
                    bool* sawBadNumber = nullptr) const;
    // Builds the folded copy that Search runs over and the index of its three-byte sequences
    // (Search does it when needed); lists that are never searched never pay for them.
    void PrepareSearch() const;
    // Bytes held for searching besides the lines: the folded copy and the index.
    qsizetype SearchMemoryBytes() const { return m_folded.capacity() + m_index.MemoryBytes(); }

private:
    QByteArray m_raw;                   // every line followed by CR LF
    mutable QByteArray m_folded;        // a prefix of m_raw with A-Z folded to a-z
    std::vector<qsizetype> m_starts{0}; // start of each line in both, plus the end
    mutable TTrigramIndex m_index;      // of m_folded, once searched
};

// The bit rate (third field) is at least minBitrate and the frequency (fourth field) at least
// minFrequency. A missing field or an empty bit rate fails; so does a field that is not a
// number, which also sets *notANumber.
bool SongLineQualityOk(QByteArrayView line, int minFrequency, int minBitrate,
                       bool* notANumber = nullptr);

// ASCII-only case folding, as every peer matches queries.
char FoldAscii(char c);

// Another user's song lines as compact records, for browsing: each line is kept without its line
// end, and the folder part of its full name (everything before the last backslash) is kept once
// for a run of lines in the same folder, as lists are written folder by folder. Offsets are
// 32-bit, which the caps on a browsed list keep far from overflowing. Copies share the bytes.
class TSongRecords {
public:
    void Clear();
    // Appends one line (without its line end; a line end inside is kept as it is, the caller
    // splits lines).
    void Append(QByteArrayView line);
    // Appends every line of text as a song database file holds them (CR LF, LF or CR ends).
    void AppendFileLines(QByteArrayView text);

    qsizetype Count() const { return m_tails.size(); }
    bool IsEmpty() const { return m_tails.isEmpty(); }
    // The folder part of line i's full name, without the backslash that ends it; empty when the
    // name has no backslash.
    QByteArrayView Folder(qsizetype i) const;
    // Line i from its file name on: file name, then the TAB-separated fields.
    QByteArrayView Tail(qsizetype i) const;
    // Line i whole, as the peer's list held it.
    QByteArray Line(qsizetype i) const;
    QByteArrayList Lines() const;
    // The bytes the records take.
    qsizetype MemoryBytes() const;
    // Makes room for lines of about this many bytes in all: a list that grows by copying would
    // for a moment take its size twice.
    void Reserve(qsizetype bytes, qsizetype lines);
    // Gives back what growing left unused.
    void Squeeze();

private:
    QByteArray m_tailBytes;
    QList<quint32> m_tails{};    // start of each tail; the next start (or the end) ends it
    QList<quint32> m_folderOf{}; // folder number of each line; 0 is "no folder"
    QByteArray m_folderBytes;
    QList<quint32> m_folders{0}; // start of each folder's bytes, plus the end
};
