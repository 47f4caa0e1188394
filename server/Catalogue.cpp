/*
 * Serves a folder of MP3 files as a web catalogue by parsing request targets, listing the folder
 * and rendering HTML pages. The request parsers turn raw form queries, paths and Range values into
 * checked values and refuse anything malformed. Catalogue::Songs keeps a sorted listing of the
 * folder and scans it again when it is stale, and Matching and MatchingAllWords filter that
 * listing for the page builders Results and Shop. PathOf checks a requested name against the disk
 * itself, not the kept listing, before a file is served.
 */
#include "Catalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace {

const QByteArray kResultsPath = "/mp3board/search";
const QByteArray kMusicPath = "/music/";

// A form value: "+" is a blank, then percent-decoding.
QByteArray FormDecode(QByteArray value) {
    // "+" is replaced before percent-decoding, so an encoded plus stays a plus: "a+b%2B" becomes
    // "a b+".
    value.replace('+', ' ');
    return QByteArray::fromPercentEncoding(value);
}

// The first value of key in a form-encoded query; found tells whether the key is there at all.
QByteArray FormValue(const QByteArray& rawQuery, const QByteArray& key, bool* found = nullptr) {
    if (found) *found = false;
    // Keys are decoded too and compared exactly, and the first piece with a matching key wins. A
    // bare "page" with no "=" counts as found with an empty value, which ParseSearch then refuses.
    for (const QByteArray& piece : rawQuery.split('&')) {
        const qsizetype eq = piece.indexOf('=');
        if (FormDecode(eq < 0 ? piece : piece.left(eq)) != key) continue;
        if (found) *found = true;
        return eq < 0 ? QByteArray() : FormDecode(piece.mid(eq + 1));
    }
    return {};
}

// UTF-8 text; invalid sequences become U+FFFD, which no catalogue name holds.
QString Utf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

bool IsValidUtf8(const QByteArray& bytes) {
    // A stateless decoder keeps nothing between calls, so a sequence cut off at the end of bytes
    // also counts as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

// Digits only, 0..max; anything else (signs, blanks, overflow) is refused.
bool ParseDigits(const QByteArray& text, qint64 max, qint64* out) {
    // The 18-digit cap keeps value*10 plus a digit below 10^18, well inside qint64, so the loop
    // cannot overflow before the comparison with max.
    if (text.isEmpty() || text.size() > 18) return false;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

bool IsSongFileName(const QString& name) {
    // The length check excludes the bare ".mp3", and ".MP3" is also accepted because the
    // comparison ignores case.
    return name.size() > 4 && name.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive) &&
           !name.startsWith('.');
}

QString Title(const QString& name) {
    // "Song.MP3" gives "Song".
    return name.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive) ? name.chopped(4) : name;
}

QByteArray PageHead(const QString& title) {
    return "<HTML><HEAD><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">"
           "<TITLE>" +
           CataloguePages::Escape(title) + "</TITLE></HEAD>\n<BODY>\n";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Requests

namespace CatalogueRequest {

// Without a "page" key the search is valid at page 1. With one, the value must be 1..kMaxPage;
// "page=0", an empty value or "page=+1" (whose "+" decodes to a blank) leave ok false, although
// the query is already filled in.
Search ParseSearch(const QByteArray& rawQuery) {
    Search search;
    search.query = Utf8(FormValue(rawQuery, "search")).trimmed();
    bool hasPage = false;
    const QByteArray page = FormValue(rawQuery, "page", &hasPage);
    if (hasPage) {
        qint64 number = 0;
        if (!ParseDigits(page, kMaxPage, &number) || number < 1) return search;
        search.page = int(number);
    }
    search.ok = true;
    return search;
}

QString ParseShopQuery(const QByteArray& rawQuery) {
    return Utf8(FormValue(rawQuery, "query_input1")).trimmed();
}

QString SongName(const QByteArray& encodedPath) {
    if (!encodedPath.startsWith(kMusicPath)) return {};
    const QByteArray raw = encodedPath.mid(kMusicPath.size());
    // "/" is refused both before and after decoding, so "/music/a%2Fb.mp3" also gives empty. The
    // ".mp3" ending is not checked here; PathOf checks it.
    if (raw.isEmpty() || raw.contains('/')) return {};
    const QByteArray name = QByteArray::fromPercentEncoding(raw);
    if (name.isEmpty() || name.startsWith('.') || name.contains('/') || name.contains('\\') ||
        name.contains('\0') || !IsValidUtf8(name))
        return {};
    return QString::fromUtf8(name);
}

// Size 1000: "bytes=100-" gives first 100 and length 900, and "bytes=100-5000" is clamped to byte
// 999, also giving 900. "bytes=1000-" is Unsatisfiable. A suffix form such as "bytes=-500", a list
// with a comma, or a last byte before the first give None. With size 0, every start is
// Unsatisfiable.
Range ParseRange(const QByteArray& value, qint64 size, qint64* first, qint64* length) {
    const QByteArray rangeText = value.trimmed();
    if (!rangeText.startsWith("bytes=")) return Range::None;
    const QByteArray range = rangeText.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    if (dash <= 0 || range.contains(',')) return Range::None;
    qint64 start = 0, last = size - 1;
    const qint64 max = qint64(1) << 62;
    if (!ParseDigits(range.left(dash), max, &start)) return Range::None;
    const QByteArray end = range.mid(dash + 1);
    if (!end.isEmpty() && (!ParseDigits(end, max, &last) || last < start)) return Range::None;
    if (start >= size) return Range::Unsatisfiable;
    last = qMin(last, size - 1);
    *first = start;
    *length = last - start + 1;
    return Range::Part;
}

} // namespace CatalogueRequest

// ---------------------------------------------------------------------------------------------
// Pages

namespace CataloguePages {

// Names holding U+FFFD are refused too, along with control characters and "<".
bool CanCarry(const QString& name) {
    if (name.isEmpty()) return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || u == '<' || c == QChar::ReplacementCharacter) return false;
    }
    return true;
}

QByteArray SongLink(const QByteArray& linkBase, const QString& name) {
    // toPercentEncoding leaves only unreserved characters as they are, so a blank becomes %20 and
    // "/" becomes %2F; SongName decodes this again.
    return linkBase + kMusicPath + name.toUtf8().toPercentEncoding();
}

QByteArray Escape(const QString& text) {
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    // Works on UTF-8 bytes; the cast to uchar keeps the bytes of multi-byte characters, which are
    // negative as signed char, from being taken for control characters.
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control characters would only confuse a reader of the page.
            out += (uchar(c) < 0x20 || c == 0x7F) ? ' ' : c;
        }
    }
    return out;
}

QByteArray Results(const QList<CatalogueSong>& matches, const QString& query, int page,
                   const QByteArray& linkBase) {
    // Paging counts only the names that can be carried, so page sizes and totals match what the
    // reader sees.
    QList<const CatalogueSong*> carried;
    carried.reserve(matches.size());
    for (const CatalogueSong& song : matches)
        if (CanCarry(song.name)) carried << &song;
    const qint64 total = carried.size();
    // Page 3 gives first 40 and end min(total, 60); with 45 songs it shows songs 41 to 45 and no
    // NEXT link. A page past the end gets the "No more songs" line and an empty table.
    const qint64 first = qint64(qMax(1, page) - 1) * kRowsPerPage;
    const qint64 end = qMin(total, first + kRowsPerPage);
    // Percent-encoded: no quote, ">" or blank can end the reader's next-page link early.
    const QByteArray encodedQuery = query.toUtf8().toPercentEncoding();
    const QByteArray pageLink = kResultsPath + "?search=" + encodedQuery + "&page=";

    QByteArray html = PageHead(QStringLiteral("Catalogue"));
    // Everything that shows the query comes before the table and is escaped, so that no query
    // can look like the table's first row, its end or a next-page line to the reader.
    html += "<FORM ACTION=\"" + kResultsPath +
            "\" METHOD=\"get\"><INPUT TYPE=\"text\" NAME=\"search\" VALUE=\"" + Escape(query) +
            "\"> <INPUT TYPE=\"submit\" VALUE=\"Search\"></FORM>\n";
    const QByteArray matching =
        query.isEmpty() ? QByteArray() : " matching \"" + Escape(query) + "\"";
    if (total == 0) {
        html += query.isEmpty() ? QByteArray("<P>The catalogue holds no songs.</P>\n")
                                : "<P>No song" + matching + ".</P>\n";
    } else if (first >= total) {
        html +=
            "<P>No more songs" + matching + ": there are " + QByteArray::number(total) + ".</P>\n";
    } else {
        html += "<P>Songs " + QByteArray::number(first + 1) + " to " + QByteArray::number(end) +
                " of " + QByteArray::number(total) + matching + ".</P>\n";
    }
    if (page > 1)
        html += "<P><A HREF=\"" + pageLink + QByteArray::number(page - 1) +
                "\">Previous page</A></P>\n";
    html += "<TABLE BORDER=\"0\" CELLPADDING=\"3\">\n"
            "<TR><TD BGCOLOR=\"#A40000\"><FONT COLOR=\"#FFFFFF\">Song</FONT></TD>"
            "<TD BGCOLOR=\"#A40000\"><FONT COLOR=\"#FFFFFF\">Bytes</FONT></TD></TR>\n";
    for (qint64 i = first; i < end; ++i) {
        const CatalogueSong& song = *carried[i];
        // The name is written raw, which CanCarry allows only for names without "<" or control
        // characters.
        html += "<TR><TD><A HREF=\"" + SongLink(linkBase, song.name) + "\">" + song.name.toUtf8() +
                "</A></TD><TD ALIGN=\"right\">" + QByteArray::number(song.size) + "</TD></TR>\n";
    }
    html += "</TABLE>\n";
    if (end < total)
        html += "<P><A HREF=\"" + pageLink + QByteArray::number(page + 1) + "\">NEXT</A></P>\n";
    html += "</BODY></HTML>\n";
    return html;
}

QByteArray Shop(const QList<CatalogueSong>& matches, const QString& query) {
    // Nothing is filtered by CanCarry here, because every name is escaped.
    QByteArray html = PageHead(QStringLiteral("Titles"));
    const QByteArray quoted = "\"" + Escape(query) + "\"";
    if (matches.isEmpty()) {
        html += query.isEmpty() ? QByteArray("<P>The catalogue holds no titles.</P>\n")
                                : "<P>No title matches " + quoted + ".</P>\n";
    } else {
        html += query.isEmpty() ? QByteArray("<H1>All titles</H1>\n")
                                : "<H1>Titles matching " + quoted + "</H1>\n";
        html += "<UL>\n";
        // Example: with 250 matches, 200 titles are listed, followed by "50 more titles match".
        const qsizetype shown = qMin<qsizetype>(matches.size(), kMaxShopTitles);
        for (qsizetype i = 0; i < shown; ++i) {
            const CatalogueSong& song = matches[i];
            // An empty link base gives the relative path "/music/NAME".
            html += "<LI><A HREF=\"" + SongLink(QByteArray(), song.name) + "\">" +
                    Escape(Title(song.name)) + "</A></LI>\n";
        }
        html += "</UL>\n";
        if (matches.size() > shown)
            html += "<P>" + QByteArray::number(matches.size() - shown) +
                    " more titles match; a longer query narrows the list.</P>\n";
    }
    html += "</BODY></HTML>\n";
    return html;
}

} // namespace CataloguePages

// ---------------------------------------------------------------------------------------------
// The folder

Catalogue::Catalogue(const QString& folder, qint64 maxAgeMs)
    : m_folder(folder), m_maxAgeMs(maxAgeMs) {}

// Symbolic links are resolved, so the prefix checks in Scan and PathOf compare real paths.
QString Catalogue::CanonicalRoot() const {
    if (m_folder.isEmpty()) return {};
    const QFileInfo root(m_folder);
    return root.isDir() ? root.canonicalFilePath() : QString();
}

const QList<CatalogueSong>& Catalogue::Songs() {
    const QFileInfo folder(m_folder);
    const bool exists = !m_folder.isEmpty() && folder.isDir();
    const QDateTime time = exists ? folder.lastModified() : QDateTime();
    // Time stamps of a few file systems are as coarse as two seconds.
    const bool settled = !exists || time.msecsTo(m_scanTime) > 2500;
    if (!m_age.isValid() || m_age.elapsed() >= m_maxAgeMs || exists != m_folderExisted ||
        time != m_folderTime || !settled) {
        m_folderExisted = exists;
        m_folderTime = time;
        Scan();
    }
    return m_songs;
}

void Catalogue::Scan() {
    ++m_scans;
    m_age.start();
    // The time is taken before reading, so a change made during the scan still looks unsettled
    // afterwards.
    m_scanTime = QDateTime::currentDateTime();
    // The list is cleared first, so a missing folder leaves no songs.
    m_songs.clear();
    const QString root = CanonicalRoot();
    if (root.isEmpty()) return;
    // Without QDir::Hidden: names starting with "." are not listed.
    const QFileInfoList entries =
        QDir(root).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        // Utf8 turns invalid request bytes into U+FFFD, so a name holding it could never be asked
        // for.
        if (!IsSongFileName(name) || name.contains(QChar::ReplacementCharacter)) continue;
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            // The target must start with root plus "/". Example: root /srv/music refuses a target
            // in /srv/music2, which shares the prefix without the slash.
            if (target.isEmpty() || !target.startsWith(root + '/')) continue;
        }
        // isFile follows links, so a link to a folder or a broken link is dropped.
        if (!entry.isFile()) continue;
        m_songs.append({name, entry.size()});
    }
    std::sort(m_songs.begin(), m_songs.end(), [](const CatalogueSong& a, const CatalogueSong& b) {
        const int folded = a.name.compare(b.name, Qt::CaseInsensitive);
        // Ties under case folding fall back to exact order, so "A.mp3" comes before "a.mp3" every
        // time.
        return folded != 0 ? folded < 0 : a.name < b.name;
    });
}

QList<CatalogueSong> Catalogue::Matching(const QString& query) {
    const QList<CatalogueSong>& songs = Songs();
    if (query.isEmpty()) return songs;
    QList<CatalogueSong> out;
    for (const CatalogueSong& song : songs)
        if (song.name.contains(query, Qt::CaseInsensitive)) out << song;
    return out;
}

QList<CatalogueSong> Catalogue::MatchingAllWords(const QString& query) {
    // An empty or all-blank query gives no words, and all_of over no words is true, so every song
    // matches.
    const QStringList words = query.split(' ', Qt::SkipEmptyParts);
    const QList<CatalogueSong>& songs = Songs();
    QList<CatalogueSong> out;
    for (const CatalogueSong& song : songs) {
        const bool all = std::all_of(words.begin(), words.end(), [&](const QString& word) {
            return song.name.contains(word, Qt::CaseInsensitive);
        });
        if (all) out << song;
    }
    return out;
}

QString Catalogue::PathOf(const QString& name) const {
    // The name is checked on disk, so a file added or removed since the last scan is judged as it
    // is now. A symbolic link is served only when its canonical target lies inside the root.
    if (!IsSongFileName(name) || name.contains('/') || name.contains('\\') ||
        name.contains(QChar(0)))
        return {};
    const QString root = CanonicalRoot();
    if (root.isEmpty()) return {};
    const QFileInfo info(root + '/' + name);
    if (!info.isFile()) return {};
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(root + '/')) return {};
    return canonical;
}
