#pragma once
// A zip archive of one entry whose bytes are deflated while they are still being produced: the
// caller feeds them as they come and a helper thread compresses what it has been given, so that
// a slow, high compression level costs little more than the producing itself. The helper touches
// nothing but the copies it was handed; Finish (or the destructor) waits for it.
//
// The text is deflated in pieces that end after a line chosen by the line's own bytes, each
// primed with the 32 KB before it, so that one deflate stream results (as small as one made in a
// single run, within a fraction of a percent). A piece whose bytes and priming bytes an earlier
// archive held already is copied from it instead of deflated again: a song list that changed in
// one place costs the deflating of one or two pieces.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <unordered_map>
#include <vector>

namespace ZipService {

// The deflated pieces of one archive, by what they were made of.
struct TDeflatedPieces {
    struct Piece {
        QByteArray Deflated;
        quint32 Crc = 0;
        qint64 Length = 0;
    };
    std::unordered_map<quint64, Piece> ByKey;
    // Where each piece began in Text, in order (the piece is ByKey[Key]); and the whole text.
    struct Span {
        qint64 Start = 0;
        quint64 Key = 0;
    };
    std::vector<Span> Order;
    QByteArray Text;
};

// The pieces of an archive that TStreamedEntry wrote, read back from its bytes, so that an
// archive kept on disk serves the next one as an archive still in memory would. Null unless
// its one entry is name, holds exactly text, and its deflated data is made of pieces that end
// on byte boundaries as TStreamedEntry's are (an archive from elsewhere, or a damaged one).
std::shared_ptr<const TDeflatedPieces>
PiecesOfArchive(const QByteArray& archive, const QByteArray& name, const QByteArray& text);

class TStreamedEntry {
public:
    // name: a plain file name (see IsSafeEntryName); level: deflate level 1..9.
    // reuse: the pieces of an earlier archive of the same name, or null (a piece deflated at
    // another level is taken as it is: any level makes a valid stream).
    TStreamedEntry(const QByteArray& name, int level,
                   std::shared_ptr<const TDeflatedPieces> reuse = nullptr);
    ~TStreamedEntry();
    TStreamedEntry(const TStreamedEntry&) = delete;
    TStreamedEntry& operator=(const TStreamedEntry&) = delete;

    // Appends bytes to the entry (they are copied).
    void Feed(QByteArrayView bytes);
    // The whole entry at once, shared rather than copied and deflated on the calling thread,
    // when nothing was fed before (else as Feed). The pieces that text still has where the
    // earlier archive had them, counted from its start or from its end, are taken over without
    // being looked at again: an entry that changed in one place costs about what that place
    // costs.
    void FeedWhole(const QByteArray& text);
    // The number of bytes fed so far.
    qint64 Fed() const { return m_fed; }
    // Ends the entry and returns the whole archive; empty when it cannot be built (a bad name or
    // level, no memory, or an entry too large for a plain archive), with *error saying why.
    QByteArray Finish(QString* error = nullptr);
    // After Finish: the pieces of this archive, for the next one to reuse. sameText, when
    // given, holds exactly the bytes fed: the pieces keep it instead of a copy of their own.
    std::shared_ptr<const TDeflatedPieces> Pieces(const QByteArray* sameText = nullptr) const;

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
    QByteArray m_name;
    QByteArray m_pending; // fed bytes not yet handed to the helper
    qint64 m_fed = 0;
    bool m_finished = false;
};

} // namespace ZipService
