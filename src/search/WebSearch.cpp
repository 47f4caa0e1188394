/*
 * Runs a web search over up to three engines and adds the songs found to the search results. Start
 * requests each engine's first page. Each finished page goes through Scrape, whose song links go
 * to CheckLink and whose further pages go back to SearchEngine, capped per engine and never
 * fetched twice. A link check fetches only the song's first bytes into a temp file of its own,
 * reads the MP3 frame header from it and adds a row if the song passes the filters. Checks run at
 * most MaxRunningChecks at a time, the rest wait in a queue, and Finished is emitted whenever no
 * page request, check or queued link is left.
 */
#include "search/WebSearch.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "library/Mpeg3Head.h"
#include "library/StringHandling.h"
#include "net/HttpCli.h"
#include "search/SearchResults.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

namespace {

const char* const kOptions = "Options";
const char* const kWebNick = "The Web";
constexpr qsizetype MaxNameLength = 1024;

// Upper-cases a-z only, so that positions in the copy are positions in the original.
QByteArray Upper(const QByteArray& text) {
    // Works on a copy, so the caller's text is untouched; bytes outside a-z, including UTF-8 ones,
    // stay as they are.
    QByteArray out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

QByteArray Lower(const QByteArray& text) {
    // The same as Upper, the other way: only A-Z change, so lengths and positions match the
    // original.
    QByteArray out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The text before the first occurrence of marker; empty when the marker is absent.
QByteArray UpTo(const QByteArray& text, const QByteArray& marker) {
    // Example: UpTo("abc\">x", "\">") gives "abc"; with no marker the whole text is dropped, not
    // returned.
    const qsizetype at = text.indexOf(marker);
    return at < 0 ? QByteArray() : text.left(at);
}

// The text from pos up to the next marker; empty when the marker does not follow.
QByteArray Between(const QByteArray& text, qsizetype pos, const QByteArray& marker) {
    // Example: Between("<a>Song</a>", 3, "<") gives "Song"; the result never includes the marker
    // itself.
    const qsizetype at = text.indexOf(marker, pos);
    return at < 0 ? QByteArray() : text.mid(pos, at - pos);
}

bool IsWebLink(const QByteArray& url) {
    const QByteArray scheme = Lower(url.left(8));
    return scheme.startsWith("http://") || scheme.startsWith("https://");
}

// The search text as a query value: blanks as "+", "/" and quotes escaped as always, and the
// characters that would otherwise end the value or change its meaning ("&", "#", "%", "+")
// escaped too, so that "R&B" or "C++" reach the engine as typed.
QByteArray QueryForUrl(const QByteArray& query) {
    QByteArray escaped;
    escaped.reserve(query.size());
    // "%" is escaped first in each character's turn, so an escape added here is never escaped
    // again: "C++" becomes "C%2B%2B".
    for (const char c : query) {
        switch (c) {
        case '%':
            escaped += "%25";
            break;
        case '&':
            escaped += "%26";
            break;
        case '#':
            escaped += "%23";
            break;
        case '+':
            escaped += "%2B";
            break;
        default:
            escaped += c;
        }
    }
    return FixMultiQuery(escaped);
}

// Every exception, of any type, is swallowed and logged under the tag, so a failing step never
// ends the caller's loop or event handler.
void Guard(const char* tag, const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        LogError(QString::fromLatin1(tag));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Scrapers

namespace WebScrapers {

TScrapedPage Mp3Bot(const QByteArrayList& lines, const QByteArray& pagesBase,
                    const std::function<bool(const QByteArray&)>& hasCaption) {
    TScrapedPage page;
    // Links to further result pages carry this query path; the text from it up to the image tag is
    // the relative page address that gets appended to pagesBase.
    const QByteArray pageMarker = "search.asp?since=&searchwords=";
    for (const QByteArray& line : lines) {
        if (!line.contains("<a href=\"" + pageMarker)) continue;
        const QByteArray link =
            UpTo(line.mid(line.indexOf(pageMarker)), "\"><IMG SRC=\"/mediabot/");
        if (!link.isEmpty()) page.NextPages << pagesBase + link;
    }
    bool table = false;
    // The results table is looked for anywhere on the page, but its entries are read from the last
    // line only.
    for (const QByteArray& line : lines)
        table = table || line.contains("<TR><TD B");
    if (lines.isEmpty() || !table) return page;
    QByteArray text = lines.last();
    if (text.contains("No records found") || text.contains("Server Error")) return page;

    // A cursor instead of cutting the text: a page of many entries stays linear.
    const QByteArray entry = "0><a href=\"";
    qsizetype pos = 0, at;
    while ((at = text.indexOf(entry, pos)) >= 0) {
        pos = at + entry.size();
        const QByteArray link = Between(text, pos, "\"");
        if (link.contains("http://")) {
            const qsizetype close = text.indexOf('>', pos);
            if (close >= 0) pos = close + 1;
            QByteArray name = Between(text, pos, "<");
            if (name.isEmpty()) continue;
            // Names already in the list (hasCaption true) are skipped, so a page read again does
            // not add the same song twice.
            name = ImproveMP3FileName(TaBortSpecialTecken(name).trimmed());
            if (!name.isEmpty() && AllowMP3Name(name) && !(hasCaption && hasCaption(name)))
                page.Links.append({link, name});
        } else {
            // Not a song: the entry after it belongs to the same item and is skipped too.
            const qsizetype next = text.indexOf(entry, pos);
            if (next >= 0) pos = next + entry.size();
        }
    }
    return page;
}

TScrapedPage AudioFind(const QByteArrayList& lines, const QByteArray& ownHost) {
    TScrapedPage page;
    // The first line whose upper-cased text contains the match count holds all the results; a page
    // without it yields nothing.
    qsizetype first = -1;
    for (qsizetype i = 0; i < lines.size() && first < 0; ++i)
        if (Upper(lines[i]).contains("MATCHES</FONT>")) first = i;
    if (first < 0) return page;
    QByteArray text = lines[first];

    QByteArray upper = Upper(text);
    // Cutting past "PREV&" (5 bytes) keeps the previous-page link from being read as the first
    // song.
    if (upper.contains("PREV&"))
        text.remove(0, upper.indexOf("PREV&") + 5);
    else if (upper.contains("&LT;&LT; PREV"))
        text.remove(0, upper.indexOf("&LT;&LT; PREV"));

    QByteArray nextPage;
    // The next-page link is taken from the first HREF= after that cut; its text up to ">" is
    // removed, so it is not scraped as a song.
    if (Upper(text).contains("NEXT &GT;&GT;</A>")) {
        const qsizetype href = text.indexOf("HREF=");
        if (href >= 0) {
            text.remove(0, href + 5);
            nextPage = UpTo(text, ">");
            text.remove(0, nextPage.size());
        }
    }

    // Links to the engine's own host are navigation, not songs; an empty host skips that filter.
    const QByteArray host = Lower(ownHost);
    upper = Upper(text);
    qsizetype pos = 0;
    // The next "</A>" is searched again only once passed, and a name longer than any file
    // name is no song's: a page of many unclosed links stays linear.
    qsizetype nameEnd = -2;
    for (;;) {
        const qsizetype start = upper.indexOf("HTTP://", pos);
        if (start < 0) break;
        const qsizetype close = text.indexOf('>', start);
        if (close < 0) break;
        const QByteArray link = text.mid(start, close - start);
        pos = close + 1;
        // -2 means "not searched yet", -1 means "no more closing tags", so the search stops for
        // good once it fails. Example: links at 10 and 30 with "</A>" at 50 share that one search;
        // only after passing 50 is the next one looked for.
        if (nameEnd != -1 && nameEnd < pos) nameEnd = upper.indexOf("</A>", pos);
        QByteArray name = nameEnd < 0 || nameEnd - pos > MaxNameLength
                              ? QByteArray()
                              : text.mid(pos, nameEnd - pos);
        if (!host.isEmpty() && Lower(link).contains(host)) continue;
        const QByteArray upperName = Upper(name);
        // A name that is a page arrow marks the end of the result list, so scraping stops there
        // rather than skipping it.
        if (upperName.contains("NEXT&") || upperName.contains("PREV&") ||
            upperName.contains("&LT;&LT") || upperName.contains("&GT;&GT"))
            break;
        if (!name.isEmpty()) name = ImproveMP3FileName(name);
        if (!name.isEmpty() && !link.isEmpty()) page.Links.append({link, name});
    }
    if (!nextPage.isEmpty()) page.NextPages << nextPage;
    return page;
}

TScrapedPage Mp3Board(const QByteArrayList& lines, const QByteArray& pagesBase) {
    TScrapedPage page;
    qsizetype i = 0;
    // The results start at the header cell with this colour; without it the page has no results.
    while (i < lines.size() && !Upper(lines[i]).contains("TD BGCOLOR=\"#A40000"))
        ++i;
    if (i >= lines.size()) return page;
    for (; i < lines.size(); ++i) {
        const QByteArray upper = Upper(lines[i]);
        // Links are read line by line until the table ends; i is left at that line so the
        // next-page search below starts there.
        if (upper.contains("</TABLE>")) break;
        if (!upper.contains("<A HREF=\"HTTP://")) continue;
        QByteArray text = lines[i].mid(upper.indexOf("HTTP://"));
        const qsizetype close = text.indexOf("\">");
        const QByteArray link = close < 0 ? QByteArray() : text.left(close);
        if (close >= 0) text.remove(0, close + 2);
        const qsizetype nameEnd = Upper(text).indexOf("</A>");
        QByteArray name = nameEnd < 0 ? QByteArray() : text.left(nameEnd);
        if (!name.isEmpty()) name = ImproveMP3FileName(name);
        if (!name.isEmpty() && !link.isEmpty()) page.Links.append({link, name});
    }
    for (; i < lines.size(); ++i) {
        if (!Upper(lines[i]).contains("NEXT")) continue;
        // Example: a line with "NEXT" and "search=rock&p=2\">" gives pagesBase + "rock&p=2". Only
        // the first line containing NEXT is looked at, even if it has no link.
        const qsizetype at = lines[i].indexOf("search=");
        if (at >= 0) {
            const QByteArray rest = UpTo(lines[i].mid(at + 7), "\">");
            if (!rest.isEmpty()) page.NextPages << pagesBase + rest;
        }
        break;
    }
    return page;
}

QByteArray SourceOfLink(const QByteArray& link) {
    const qsizetype last = link.lastIndexOf('/');
    if (last <= 0) return QByteArray();
    const qsizetype before = link.lastIndexOf('/', last - 1);
    return before < 0 ? QByteArray() : link.mid(before + 1, last - before - 1);
}

} // namespace WebScrapers

// ---------------------------------------------------------------------------------------------
// Settings

TWebSearchConfig TWebSearchConfig::Read(const TIniFile& s, const QString& defaultHost,
                                        const QString& mp3BoardBase) {
    TWebSearchConfig c;
    auto host = [&](const char* key) {
        QString h = s.ReadString(kOptions, key, defaultHost).trimmed();
        while (h.endsWith('/'))
            h.chop(1);
        return h;
    };
    c.Mp3BotHost = host("Mp3BotHost");
    c.AudioFindHost = host("AudioFindHost");
    c.ShopHost = host("ShopHost");
    // Line 6 of the start-up data names the result pages; without a web address there, those of
    // the catalogue on the Mp3Board host (the directory server unless set).
    c.Mp3BoardBase = s.ReadString(kOptions, "Mp3BoardBase",
                                  IsWebLink(mp3BoardBase.trimmed().toUtf8())
                                      ? mp3BoardBase.trimmed()
                                      : host("Mp3BoardHost") + "/mp3board/search?search=");
    // The first page is the base with the query as %1, unless set on its own.
    c.Mp3BoardFirstPage = s.ReadString(kOptions, "Mp3BoardFirstPage", c.Mp3BoardBase + "%1");
    // No server of the network answers for Mp3Bot or AudioFind: they run only for a first page
    // that is set, or for a host set to an engine of theirs.
    auto hostSet = [&](const char* key) {
        // True only when the key is present and not blank; the defaultHost fallback used by host()
        // does not count.
        return !s.ReadString(kOptions, key, QString()).trimmed().isEmpty();
    };
    c.Mp3BotFirstPage = s.ReadString(
        kOptions, "Mp3BotFirstPage",
        hostSet("Mp3BotHost") ? c.Mp3BotHost + "/cgi-bin/mp3asp/search.asp?since=&searchwords=%1"
                              : QString());
    c.AudioFindFirstPage = s.ReadString(
        kOptions, "AudioFindFirstPage",
        hostSet("AudioFindHost") ? c.AudioFindHost + "/search.html?query=%1&type=mp3" : QString());
    // Without UseProxy the server and port stay empty, while the name and password are still read.
    if (s.ReadNotFalse(kOptions, "UseProxy")) {
        c.ProxyServer = s.ReadString(kOptions, "ProxyServer", QString());
        c.ProxyPort = s.ReadString(kOptions, "ProxyPort", QString());
    }
    c.ProxyName = s.ReadString(kOptions, "ProxyName", QString());
    c.ProxyPass = s.ReadString(kOptions, "ProxyPass", QString());
    // A zero or negative timeout becomes 1 ms, since the single-shot timer needs a positive
    // interval.
    c.CheckLinkTimeOut = qMax(1, s.ReadInteger(kOptions, "CheckLinkTimeOut", 60000));
    c.MinSizeToAdd = s.ReadInteger(kOptions, "MinSizeToAdd", 30);
    c.NeedStereo = s.ReadBool(kOptions, "NeedStereo", true);
    // Non-numeric text gives 0, which lets every bitrate pass.
    c.MinBitrate = s.ReadString(kOptions, "MinBitrate", "128").trimmed().toInt();
    c.MinFrequency = s.ReadString(kOptions, "MinFrequency", "44").trimmed().toInt();
    return c;
}

// ---------------------------------------------------------------------------------------------
// Requests

TWebSearch::TWebSearch(TSearchResults* results, const QString& tempFolder, QObject* parent)
    : QObject(parent), m_results(results) {
    SetTempFolder(tempFolder);
    // Bounded draws from the shared generator name the temp files of the link checks.
    m_random = [](quint32 bound) { return QRandomGenerator::global()->bounded(bound); };
}

void TWebSearch::SetTempFolder(const QString& folder) {
    m_tempFolder = folder;
    // A trailing '/' lets StartCheck build file names by plain concatenation.
    if (!m_tempFolder.isEmpty() && !m_tempFolder.endsWith('/')) m_tempFolder += '/';
}

TWebSearch::~TWebSearch() {
    Stop();
}

bool TWebSearch::Running() const {
    // A page request, a running check or a queued link each keeps the search running.
    return !m_engineRequests.isEmpty() || !m_checks.isEmpty() || !m_queued.isEmpty();
}

void TWebSearch::Start(const QByteArray& query) {
    // Any earlier search is dropped first, so its late replies cannot add rows to this one.
    Stop();
    for (int& n : m_pageCount)
        n = 0;
    m_pagesSeen.clear();
    m_peakChecks = 0;
    // The query is escaped once here and put into each engine's pattern at %1.
    const QString q = DecodeFileText(QueryForUrl(query));
    // An engine without a first page is off.
    auto first = [&](Engine engine, const QString& pattern) {
        if (!pattern.trimmed().isEmpty()) SearchEngine(engine, pattern.arg(q).toUtf8());
    };
    first(Mp3BotEngine, m_config.Mp3BotFirstPage);
    first(AudioFindEngine, m_config.AudioFindFirstPage);
    first(Mp3BoardEngine, m_config.Mp3BoardFirstPage);
    // If no engine had a first page, or none started, Finished is emitted at once.
    FinishedIfIdle();
}

void TWebSearch::Stop() {
    // Dropped, not aborted: an aborted check that already has its first bytes would still add
    // its row.
    const QList<THttpCli*> engines = std::exchange(m_engineRequests, {});
    // Signals are cut before delete so that a reply already queued cannot reach
    // HttpCliItemRequestDone with a freed sender.
    for (THttpCli* http : engines) {
        disconnect(http, &THttpCli::OnRequestDone, nullptr, nullptr);
        delete http;
    }
    while (!m_checks.isEmpty())
        DropCheck(int(m_checks.size()) - 1);
    // Queued links are cleared last, after the drops above, which could otherwise start them
    // through StartQueued.
    m_queued.clear();
}

QString TWebSearch::ShopUrl(const QByteArray& query) const {
    return m_config.ShopHost +
           "/evenbetterbin/nph-cdcat08.cgi?query_mode1=title&query_combination1=AND&query_input1=" +
           DecodeFileText(QueryForUrl(query)) +
           "&query_position=0&query_sortmethod=title&query_number=0&query_offset=50&medium=2150";
}

THttpCli* TWebSearch::CreateHttpCli(const QByteArray& url) {
    // Parented to this object, so requests left over are deleted with it.
    auto* http = new THttpCli(this);
    http->SetURL(DecodeFileText(url));
    m_config.ApplyProxy(*http);
    return http;
}

void TWebSearchConfig::ApplyProxy(THttpCli& http) const {
    http.SetProxy(ProxyServer);
    http.SetProxyPort(ProxyPort);
    http.SetUsername(ProxyName);
    http.SetPassword(ProxyPass);
}

bool TWebSearch::SearchEngine(Engine engine, const QByteArray& url) {
    bool started = false;
    Guard(engine == Mp3BotEngine      ? "SearchMp3Bot"
          : engine == AudioFindEngine ? "SearchAudioFind"
                                      : "CreateHttpCli",
          [&] {
              // The engine indexes m_pageCount, so a value out of range is refused before it is
              // used.
              if (engine < Mp3BotEngine || engine > Mp3BoardEngine) return;
              if (!IsWebLink(url) || m_pageCount[engine] >= MaxPagesPerEngine) return;
              // A page that links back to one already read would only repeat its links.
              if (m_pagesSeen.contains(url)) return;
              // The URL is marked as seen before the request, so a page that links to itself
              // cannot be fetched twice even while it loads.
              m_pagesSeen.insert(url);
              ++m_pageCount[engine];
              THttpCli* http = CreateHttpCli(url);
              if (engine == Mp3BotEngine)
                  http->SetReference(m_config.Mp3BotHost + "/cgi-bin/mp3asp/body_main.asp");
              http->SetTag(engine);
              // Result pages are small; a song link check stops after its first bytes anyway
              // (and a cap would refuse every song announcing more than it).
              http->SetMaxBodySize(MaxBodySize);
              // The buffer is a child of the request and is freed with it; HttpCliItemRequestDone
              // reads it before deleteLater.
              auto* body = new QBuffer(http);
              body->open(QIODevice::WriteOnly);
              http->SetRcvdStream(body);
              connect(http, &THttpCli::OnRequestDone, this,
                      [this](THttpCli* sender, THttpCli::THttpRequest, int error) {
                          HttpCliItemRequestDone(sender, error);
                      });
              m_engineRequests.append(http);
              http->GetASync();
              started = true;
          });
    // False when the link was refused or creating the request threw; nothing was added to
    // m_engineRequests then.
    return started;
}

void TWebSearch::HttpCliItemRequestDone(THttpCli* sender, int error) {
    QByteArrayList lines;
    // The tag set in SearchEngine tells which scraper reads this page.
    const int engine = int(sender->Tag());
    Guard("HttpCliItemRequestDone", [&] {
        if (auto* body = qobject_cast<QBuffer*>(sender->RcvdStream()))
            LoadMemoFromMemoryStream(lines, body->data());
    });
    // Removed before Scrape, so Running reflects only the requests Scrape itself adds next.
    m_engineRequests.removeAll(sender);
    disconnect(sender, &THttpCli::OnRequestDone, nullptr, nullptr);
    // Deleted from the event loop, since this runs inside the sender's own signal.
    sender->deleteLater();
    // A failed request is not scraped, but still counts toward finishing.
    if (error == 0) Scrape(engine, lines);
    FinishedIfIdle();
}

void TWebSearch::Scrape(int engine, const QByteArrayList& lines) {
    TScrapedPage page;
    switch (engine) {
    case Mp3BotEngine:
        Guard("ExtractMP3NamesAndLinksFromMP3Bot", [&] {
            // The hasCaption check compares the decoded name with every row's File cell, so Mp3Bot
            // skips songs already listed.
            const TResultListModel& rows = m_results->ListView();
            page = WebScrapers::Mp3Bot(lines, m_config.Mp3BotHost.toUtf8() + "/cgi-bin/mp3asp/",
                                       [&rows](const QByteArray& name) {
                                           const QString caption = DecodeFileText(name);
                                           for (int r = 0; r < rows.Count(); ++r)
                                               if (rows.Cell(r, TResultListModel::File) == caption)
                                                   return true;
                                           return false;
                                       });
        });
        break;
    case AudioFindEngine:
        Guard("ExtractMP3NamesAndLinksFromAudioFind", [&] {
            page = WebScrapers::AudioFind(lines,
                                          QUrl(m_config.AudioFindHost).host().toLower().toUtf8());
        });
        break;
    case Mp3BoardEngine:
        Guard("ExtractMP3NamesAndLinksFromMP3Board",
              [&] { page = WebScrapers::Mp3Board(lines, m_config.Mp3BoardBase.toUtf8()); });
        break;
    default:
        return;
    }
    // Links are checked before next pages are requested; both may add work, so FinishedIfIdle runs
    // only after Scrape returns.
    for (const TScrapedPage::Link& link : page.Links)
        CheckLink(link.Url, link.Name);
    for (const QByteArray& next : page.NextPages)
        SearchEngine(Engine(engine), next);
}

// ---------------------------------------------------------------------------------------------
// Link checks

void TWebSearch::CheckLink(const QByteArray& link, const QByteArray& name) {
    if (!IsWebLink(link)) return;
    // Over the limit, the link waits in order; StartQueued starts it when a running check ends.
    if (m_checks.size() >= MaxRunningChecks) {
        m_queued.append({link, name});
        return;
    }
    StartCheck(link, name);
}

void TWebSearch::StartCheck(const QByteArray& link, const QByteArray& name) {
    Guard("CheckLink", [&] {
        // The folder is created on every check, so it may be removed between searches.
        QDir().mkpath(m_tempFolder);
        Check check;
        check.Link = link;
        check.Name = name;
        check.Http = CreateHttpCli(link);
        qint64 tag = 0;
        QString fileName;
        // A random number is drawn until no file of that name exists, so two checks never share a
        // temp file.
        do {
            tag = m_random(1000000000u);
            fileName = m_tempFolder + QString::number(tag) + ".tmp";
        } while (QFile::exists(fileName));
        check.Http->SetTag(tag);
        // The file and timer are children of the request and are deleted with it in DropCheck.
        check.File = new QFile(fileName, check.Http);
        if (!check.File->open(QIODevice::WriteOnly)) {
            // The check never joined m_checks, so it is deleted here directly.
            delete check.Http;
            LogError("CheckLink");
            return;
        }
        check.Http->SetRcvdStream(check.File);
        connect(check.Http, &THttpCli::OnHeaderData, this, [this](THttpCli* sender) {
            Guard("CheckLinkHeaderData", [&] { CheckLinkHeaderData(sender); });
        });
        connect(check.Http, &THttpCli::OnDocData, this, [](THttpCli* sender, const char*, int) {
            // The first bytes hold the frame header; the rest of the song is not needed.
            Guard("CheckLinkDocData", [&] {
                if (sender->RcvdCount() >= 4) sender->Abort();
            });
        });
        connect(check.Http, &THttpCli::OnRequestDone, this,
                [this](THttpCli* sender, THttpCli::THttpRequest, int) {
                    CheckLinkItemRequestDone(sender);
                });
        check.Timer = new QTimer(check.Http);
        check.Timer->setSingleShot(true);
        check.Timer->setInterval(m_config.CheckLinkTimeOut);
        THttpCli* http = check.Http;
        // The timer is tied to the request object, so the connection dies with it.
        connect(check.Timer, &QTimer::timeout, http,
                [http] { Guard("CheckLinkTimeOut", [&] { http->Abort(); }); });
        // Appended only after every connection is made, so IndexOfCheck finds it for any event
        // that follows.
        m_checks.append(check);
        m_peakChecks = qMax(m_peakChecks, int(m_checks.size()));
        check.Timer->start();
        http->GetASync();
    });
}

int TWebSearch::IndexOfCheck(const THttpCli* http) const {
    for (int i = 0; i < m_checks.size(); ++i)
        if (m_checks[i].Http == http) return i;
    return -1;
}

void TWebSearch::CheckLinkHeaderData(THttpCli* sender) {
    const QByteArray line = sender->LastResponse();
    // Only the Content-Length header matters; every other header line is ignored.
    if (!Upper(line).contains("CONTENT-LENGTH")) return;
    const int i = IndexOfCheck(sender);
    const qsizetype colon = line.indexOf(':');
    if (i < 0 || colon < 0) return;
    bool ok = false;
    const qint64 size = line.mid(colon + 2).trimmed().toLongLong(&ok);
    // A missing, unreadable or non-positive length is stored as 0, which fails the size filter
    // below.
    m_checks[i].Size = ok && size > 0 ? size : 0;
}

void TWebSearch::CheckLinkItemRequestDone(THttpCli* sender) {
    const int i = IndexOfCheck(sender);
    // A reply for a check already dropped (by Stop or an earlier reply) is ignored.
    if (i < 0) return;
    Guard("CheckLinkItemRequestDone", [&] {
        const Check& check = m_checks[i];
        // Fewer than 4 bytes cannot hold a frame header; the check is then dropped without a row.
        if (sender->RcvdCount() < 4) return;
        // Closed first, so the bytes written through the request are on disk before the file is
        // read again.
        check.File->close();
        QFile file(check.File->fileName());
        if (!file.open(QIODevice::ReadOnly)) return;
        TMpeg3Head head;
        // -1 tells the header reader that the total size is unknown.
        if (!head.getHeaderFromBytes(file.read(128), check.Size > 0 ? check.Size : -1)) return;
        const int bitrate = head.BitrateText.trimmed().toInt();
        const int frequency = head.FrequencyText.trimmed().toInt();
        // Example: MinSizeToAdd 30 needs more than 30000 bytes; m_filterKHz 44 needs at least
        // 44000 Hz, which 44100 passes.
        if (check.Size > qint64(m_config.MinSizeToAdd) * 1000 && bitrate >= m_filterBitrate &&
            frequency >= qint64(m_filterKHz) * 1000)
            AddHTTPToListView(check.Name, check.Size, bitrate, frequency,
                              !head.ModeText.contains("Mono"),
                              WebScrapers::SourceOfLink(check.Link), check.Link);
    });
    // Runs whatever the Guard did, so the temp file is removed and a queued link may start.
    DropCheck(i);
    StartQueued();
    FinishedIfIdle();
}

void TWebSearch::DropCheck(int index) {
    Check check = m_checks.takeAt(index);
    // Signals are cut first, so an abort or late data cannot re-enter the handlers for a check no
    // longer in m_checks.
    disconnect(check.Http, &THttpCli::OnRequestDone, nullptr, nullptr);
    disconnect(check.Http, &THttpCli::OnHeaderData, nullptr, nullptr);
    disconnect(check.Http, &THttpCli::OnDocData, nullptr, nullptr);
    // The stream is detached before the file is closed, so the request writes no more into it.
    check.Http->SetRcvdStream(nullptr);
    check.Timer->stop();
    const QString fileName = check.File->fileName();
    check.File->close();
    // The temp file is removed even when the check succeeded; only the row keeps what was read.
    QFile::remove(fileName);
    // May run inside the request's own event: deleted from the event loop.
    check.Http->deleteLater();
}

void TWebSearch::StartQueued() {
    // Several links may start at once when more than one slot is free, keeping the queue in order.
    while (m_checks.size() < MaxRunningChecks && !m_queued.isEmpty()) {
        const TScrapedPage::Link next = m_queued.takeFirst();
        StartCheck(next.Url, next.Name);
    }
}

void TWebSearch::FinishedIfIdle() {
    // Called after every step that may end the last piece of work, so Finished can be emitted more
    // than once per search.
    if (!Running()) emit Finished();
}

void TWebSearch::AddHTTPToListView(const QByteArray& name, qint64 size, int bitrate, int frequency,
                                   bool isStereo, const QByteArray& source,
                                   const QByteArray& link) {
    Guard("AddHTTPToListView", [&] {
        int image = 0;
        // Image 0 marks a song meeting the quality settings, 1 one with an unknown bitrate or
        // frequency, 2 one below them. Example: 44100 Hz gives 44, which meets a MinFrequency of
        // 44.
        if (!(bitrate >= m_config.MinBitrate && frequency / 1000 >= m_config.MinFrequency &&
              (!m_config.NeedStereo || isStereo)))
            image = bitrate == 0 || frequency == 0 ? 1 : 2;
        QStringList cells;
        // The frequency cell is rounded to kHz: 44100 gives 44, 22050 gives 22.
        cells << DecodeFileText(name) << QString::number(size) << QString::number(bitrate)
              << QString::number((qint64(frequency) + 500) / 1000) << QString::fromLatin1(kWebNick)
              << QString() << QString() << DecodeFileText(source);
        // The row keeps its link, so that it can be downloaded like a peer's row.
        TSearchResultRef result;
        // A row without a web link gets no result record, so it shows but cannot be downloaded.
        if (IsWebLink(link)) {
            result = std::make_shared<TSearchResult>();
            result->FileName = name;
            result->Size = QByteArray::number(size);
            result->Bitrate = bitrate;
            result->Frequency = frequency;
            result->Stereo = isStereo;
            result->Link = link;
        }
        // Cells and record go in together, so the row and its link stay paired.
        m_results->ListView().AddRow(cells, result, image);
    });
}
