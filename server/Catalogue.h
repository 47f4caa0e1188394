#pragma once
// The web catalogue of the directory server: the MP3 files of one folder, offered three ways.
//
//  Result pages, /mp3board/search?search=QUERY[&page=N]: the songs whose file name contains
//  QUERY (case-insensitive; an empty query lists every song), 20 to a page, in the form the
//  client's Mp3Board reader takes as it is: a table whose first row has a cell
//  BGCOLOR="#A40000", then one line per song holding <A HREF="http://HOST/music/NAME">name</A>,
//  then "</TABLE>" on a line of its own and, when more songs follow, a line with a NEXT link
//  whose text after "search=" up to the closing quote, appended to the reader's base address,
//  asks for the next page. The reader takes the link text as it stands (it decodes no entities)
//  and reads the page line by line, so the name is written raw; a name holding "<" (it would
//  end the link early or be markup) or a control character (a line break would split its row)
//  cannot be carried and is left out of the result pages. Such a song can still be downloaded
//  and is listed on the shop page, where everything is escaped.
//
//  The shop page, /evenbetterbin/nph-cdcat08.cgi?...&query_input1=QUERY&...: the titles whose
//  file name holds every blank-separated word of QUERY, each linked to its song, or a line
//  saying that none match.
//
//  Songs, /music/NAME (NAME percent-encoded UTF-8, one path segment): the file itself.
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>

struct CatalogueSong {
    QString name; // file name, ".mp3" included
    qint64 size = 0;
};

// The reading of catalogue request targets; apart from the server so that it can be fuzzed.
namespace CatalogueRequest {

constexpr int kMaxPage = 1000000;

struct Search {
    bool ok = false; // false: a page number that is no number in 1..kMaxPage
    QString query;   // trimmed
    int page = 1;
};

// The query of a result page: "search" and "page", form-encoded ("+" is a blank).
Search ParseSearch(const QByteArray& rawQuery);

// The title searched on the shop page: "query_input1", form-encoded, trimmed.
QString ParseShopQuery(const QByteArray& rawQuery);

// The song a path names: "/music/" and one percent-encoded segment of UTF-8. Empty when the path
// names nothing that could be a catalogue file: another folder, an empty, hidden or non-UTF-8
// name, or one holding "/", "\" or NUL once decoded.
QString SongName(const QByteArray& encodedPath);

// The first byte and length of the part of a file of size bytes that a Range header value asks
// for ("bytes=FIRST-" or "bytes=FIRST-LAST", one range). None: the whole file; Unsatisfiable:
// it starts at or after the end.
enum class Range { None, Part, Unsatisfiable };
Range ParseRange(const QByteArray& value, qint64 size, qint64* first, qint64* length);

} // namespace CatalogueRequest

namespace CataloguePages {

constexpr int kRowsPerPage = 20;
// The shop page lists at most this many titles and says how many more match.
constexpr int kMaxShopTitles = 200;

// Whether a result page carries the name to the client's reader unchanged.
bool CanCarry(const QString& name);

// http://HOST/music/NAME for a link base "http://HOST".
QByteArray SongLink(const QByteArray& linkBase, const QString& name);

// Text made safe inside HTML text and quoted attribute values.
QByteArray Escape(const QString& text);

// Result page `page` of the songs that matched query (names the page cannot carry are left out).
QByteArray Results(const QList<CatalogueSong>& matches, const QString& query, int page,
                   const QByteArray& linkBase);

// The shop page for the titles that matched query.
QByteArray Shop(const QList<CatalogueSong>& matches, const QString& query);

} // namespace CataloguePages

// The songs of the catalogue folder: regular files named *.mp3 (any case), not hidden, directly
// in the folder; a symbolic link counts when it leads to such a file inside the folder. The
// listing is kept between requests and read again when the folder's modification time changes
// or it is older than maxAgeMs. A folder changed just before a reading may have changed again
// within the resolution of its time stamp: it is read again until its last change has settled.
class Catalogue {
public:
    explicit Catalogue(const QString& folder, qint64 maxAgeMs = 10 * 1000);

    const QString& Folder() const { return m_folder; }
    // The folder's canonical path; empty when it is not there.
    QString CanonicalRoot() const;

    // Songs whose name contains query, case-insensitive, in name order; all for an empty query.
    QList<CatalogueSong> Matching(const QString& query);
    // Songs whose name contains every blank-separated word of query.
    QList<CatalogueSong> MatchingAllWords(const QString& query);

    // The file to serve for a song name: its canonical path, or empty when the name is no song
    // of the catalogue now (checked on disk, not against the kept listing).
    QString PathOf(const QString& name) const;

    // How many times the folder has been read (for tests).
    int Scans() const { return m_scans; }

private:
    const QList<CatalogueSong>& Songs();
    void Scan();

    QString m_folder;
    qint64 m_maxAgeMs;
    QList<CatalogueSong> m_songs;
    QElapsedTimer m_age;
    QDateTime m_folderTime;
    QDateTime m_scanTime; // when the folder was last read, on the same clock as m_folderTime
    bool m_folderExisted = false;
    int m_scans = 0;
};
