#pragma once
// The recent changes of the list, kept as the lines they were sent as and deflated a block at a
// time, so that a keep-alive's answer is mostly a copy of blocks that hundreds of other answers
// carry too.
//
// Every change of the list has its own sequence number (one after the other, without gaps) and
// one line: the user's state right after it. A client that last heard of sequence P is owed the
// lines of the changes after P, in order, each user once at its latest change: so the line of a
// change is dropped again once its user changes anew (or is forgotten), and an answer is the
// lines after P that were not dropped.
//
// The lines are held in blocks of a fixed count. A block that is full is deflated once (raw
// deflate ending in a full flush, so that deflated blocks join byte-aligned into one stream, and
// with the CRC-32 and length of its lines) the first time an answer needs it, and again only after
// one of its lines was dropped. An answer that starts inside a block, or takes the newest block
// that is still filling, deflates that part on its own; such parts are kept too, since every
// client answered at the same sequence asks for the same one next time. The answer's zip is its
// headers around the joined parts, with the CRCs joined by crc32_combine.
#include <QByteArray>

#include <deque>
#include <unordered_map>
#include <vector>

class DeflatedChanges {
public:
    // linesPerBlock: lines of a full block; level: the deflate level (1..9) of the parts made for
    // one sequence; full blocks, made once each, are deflated at wholeLevel.
    explicit DeflatedChanges(int linesPerBlock = 256, int level = 1, int wholeLevel = 9);
    ~DeflatedChanges();

    DeflatedChanges(const DeflatedChanges&) = delete;
    DeflatedChanges& operator=(const DeflatedChanges&) = delete;

    // The line of change `sequence`: its marker, then line (line break included). Sequences come
    // one after the other; one out of turn starts the changes anew from it (what was held is let
    // go).
    void Append(quint64 sequence, char marker, const QByteArray& line, qint64 nowMs);
    // The deflate level of the parts made for one sequence; parts made at another are let go.
    void SetLevel(int level);
    int Level() const { return m_level; }
    // The line of change `sequence` no longer belongs in any answer (its user changed since, or
    // was forgotten). Nothing happens when that change is not held.
    void Drop(quint64 sequence);
    // Lets go of the blocks whose newest line came before keepFromMs.
    void Trim(qint64 keepFromMs);

    // True when every change after `after` is held, so that ZipAfter can answer.
    bool Covers(quint64 after) const;
    quint64 Newest() const { return m_next - 1; }

    // The lines of the changes after `after` that were not dropped, in order.
    QByteArray TextAfter(quint64 after) const;
    // A zip of one entry, name, holding TextAfter(after); empty when !Covers(after) or on
    // failure.
    QByteArray ZipAfter(quint64 after, const QByteArray& name);

    // The bytes of lines in full blocks that wait to be deflated (again) before an answer from
    // the start can be made without deflating much for it.
    qint64 PendingBytes() const;
    // Deflates full blocks that wait, oldest first, until about budgetBytes of lines were done.
    void Prepare(qint64 budgetBytes);

    // The bytes held, for the memory figures: lines, their ends, deflated blocks and parts.
    qint64 HeldBytes() const;

private:
    struct Part {
        QByteArray deflated;
        quint32 crc = 0;
        qint64 length = 0;
        quint64 to = 0; // the last sequence it covers
        bool valid = false;
    };
    struct Block {
        quint64 first = 0; // the sequence of its first line
        QByteArray text;   // its lines, one after the other
        std::vector<quint32> ends;
        std::vector<bool> dropped;
        int live = 0;
        qint64 newestMs = 0;
        Part whole; // when full
        // Parts from a sequence inside the block to its end (or, while it fills, to its newest).
        std::unordered_map<quint64, Part> parts;
        qint64 partBytes = 0;
    };

    Block* BlockOf(quint64 sequence);
    const Block* BlockOf(quint64 sequence) const;
    bool Full(const Block& block) const { return int(block.ends.size()) >= m_linesPerBlock; }
    // Lines [from, to] of block, those not dropped, deflated as one part.
    bool Deflate(const Block& block, quint64 from, quint64 to, int level, Part* part);
    const Part* PartOf(Block& block, quint64 from);
    void ForgetParts(Block& block);

    int m_linesPerBlock;
    int m_level;
    int m_wholeLevel;
    quint64 m_next = 1; // the sequence the next line will have
    std::deque<Block> m_blocks;
    qint64 m_partBytes = 0;
    struct Streams;
    Streams* m_streams = nullptr;
};
