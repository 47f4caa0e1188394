// The directory server's web catalogue: result pages as the client's own Mp3Board reader reads
// them, songs sent whole and byte-identical, what is refused, the Buy page, and the client's
// whole web search against a catalogue of real MP3 files.
#include "Catalogue.h"
#include "DirectoryServer.h"
#include "ServerTestUtil.h"

#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "common/TestUtil.h"
#include "library/StringHandling.h"
#include "search/SearchResults.h"
#include "search/WebSearch.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Turns a reply body into the list of lines that WebScrapers::Mp3Board takes, using
// LoadMemoFromMemoryStream to do the splitting.
QByteArrayList Lines(const QByteArray& page) {
    QByteArrayList lines;
    LoadMemoFromMemoryStream(lines, page);
    return lines;
}

// Gives reproducible song bodies: the same seed always gives the same bytes, and bounded(256)
// covers every byte value 0..255. Each byte is written by the loop, so the buffer starts
// uninitialized.
QByteArray RandomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// The name a web row shows for a song file.
QString RowCaption(const QString& fileName) {
    // Converts the name to UTF-8, runs it through ImproveMP3FileName, and decodes the result back.
    // The web search test keys its expected rows by this caption, so they compare with the File
    // cell of the result list.
    return DecodeFileText(ImproveMP3FileName(fileName.toUtf8()));
}

// Runs a real DirectoryServer whose www and music folders and data folder are temporary. A test
// writes its songs first, then calls Start; until then port is 0, so Host(), Base() and Fetch()
// point nowhere useful.
class CatalogueTest : public ::testing::Test {
protected:
    // Writes a home page, makes sure the music folder exists and builds the options from the
    // temporary folders. adjust runs after every default is set, so whatever it changes wins; the
    // slow-reader test uses it to shorten idleTimeoutMs.
    void Start(const std::function<void(DirectoryServerOptions&)>& adjust = {}) {
        www.Write("index.html", "<html>home</html>");
        // Made even when a test adds no song, so the server always finds the folder.
        QDir().mkpath(Music());
        DirectoryServerOptions options;
        // Port 0 lets the system choose a free port; the chosen one is read back after Start.
        options.port = 0;
        options.dataDir = data.Path() + "directory";
        options.wwwDir = www.Path();
        options.musicDir = Music(); // where it is by default
        options.hashIterations = 64;
        if (adjust) adjust(options);
        server = std::make_unique<DirectoryServer>(options);
        QString error;
        ASSERT_TRUE(server->Start(&error)) << error.toStdString();
        // Only valid after a successful Start, because port 0 was asked for.
        port = server->Port();
    }

    // Ends in a slash, so a file name can be appended directly.
    QString Music() const { return www.Path() + "music/"; }
    QString AddSong(const QString& name, const QByteArray& bytes) {
        return www.Write("music/" + name, bytes);
    }
    // Used as the Host header of every Fetch. The server writes it into the links of its pages,
    // which is why links compare equal to Base() + path.
    QByteArray Host() const { return "127.0.0.1:" + QByteArray::number(port); }
    QByteArray Base() const { return "http://" + Host(); }
    // The reader's base address of the result pages, as the client's defaults make it.
    QByteArray PagesBase() const { return Base() + "/mp3board/search?search="; }

    // Sends one raw HTTP/1.1 GET. The final blank line is added after extraHeaders, so each extra
    // header must end in CRLF itself, e.g. "Range: bytes=2-4\r\n".
    HttpReply Fetch(const QByteArray& target, const QByteArray& extraHeaders = {}) {
        return SendRaw(port, "GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" +
                                 extraHeaders + "\r\n");
    }

    // A result page as the client's reader sees it.
    TScrapedPage Scrape(const QByteArray& target) {
        const HttpReply reply = Fetch(target);
        EXPECT_EQ(reply.status, 200) << target.toStdString();
        EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
        // PagesBase is the reader's base address, so next-page links come back as full addresses
        // like PagesBase() + "track&page=2".
        return WebScrapers::Mp3Board(Lines(reply.body), PagesBase());
    }

    // Every link of a query's pages, following the next-page links; pages counts them.
    QList<TScrapedPage::Link> ScrapeAll(const QByteArray& encodedQuery, int* pages) {
        // Starts from the reader's own address for the query and follows each page's single next
        // link until there is none.
        QList<TScrapedPage::Link> links;
        QByteArray next = PagesBase() + encodedQuery;
        *pages = 0;
        // The cap of 10 pages stops the loop if pages ever linked each other in a circle.
        while (!next.isEmpty() && *pages < 10) {
            // Every next link must stay on this server; cutting Base() off leaves the request
            // target to fetch.
            EXPECT_TRUE(next.startsWith(Base())) << next.toStdString();
            const TScrapedPage page = Scrape(next.mid(Base().size()));
            ++*pages;
            links += page.Links;
            EXPECT_LE(page.NextPages.size(), 1);
            // value(0) is empty when a page has no next link, which ends the loop. For 24 songs
            // this means a page of 20, then a page of 4 with no link, so pages is 2.
            next = page.NextPages.value(0);
        }
        return links;
    }

    // Holds the server's data folder; www holds index.html and music/.
    TempDataFolder data;
    TempFolder www;
    // Owned here, so the server stops and is destroyed with the fixture.
    std::unique_ptr<DirectoryServer> server;
    quint16 port = 0;
};

TEST_F(CatalogueTest, PagesHoldTwentySongsAndLinkTheNext) {
    // Twenty-three songs with zero-padded numbers, "Track 01" to "Track 23", each with a different
    // size from 1001 to 1023 bytes.
    for (int i = 1; i <= 23; ++i)
        AddSong(QString("Track %1.mp3").arg(i, 2, 10, QChar('0')), QByteArray(1000 + i, 'x'));
    // An upper-case extension still counts: the empty query finds 24 songs, the 23 tracks plus
    // this one.
    AddSong("Other.MP3", "other");
    // Not songs of the catalogue.
    www.Write("music/notes.txt", "notes");
    www.Write("music/.hidden.mp3", "hidden");
    www.Write("music/sub/Track 99.mp3", "in a sub folder");
    QDir().mkpath(Music() + "Track folder.mp3");
    Start();

    const TScrapedPage first = Scrape("/mp3board/search?search=track");
    ASSERT_EQ(first.Links.size(), 20);
    EXPECT_EQ(first.Links[0].Url, Base() + "/music/Track%2001.mp3");
    EXPECT_EQ(first.Links[0].Name, "Track 01.mp3");
    EXPECT_EQ(first.Links[19].Url, Base() + "/music/Track%2020.mp3");
    EXPECT_EQ(first.NextPages, QByteArrayList{PagesBase() + "track&page=2"});

    struct Case {
        QByteArray query; // as sent
        int songs, pages;
    };
    // Worked counts: "" gives 24 songs, i.e. 20 + 4 over 2 pages. "TRACK" matches without regard
    // to case. "tRaCk+2" reads + as a space and finds Track 02, 20, 21, 22 and 23, so 4 songs on 1
    // page. "%20" works the same way as +. A query with no match still takes one page fetch.
    const Case cases[] = {
        {"", 24, 2},       {"TRACK", 23, 2},    {"tRaCk+2", 4, 1},      {"ther", 1, 1},
        {"nothing", 0, 1}, {"track%202", 4, 1}, {"Track+01.mp3", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.constData());
        int pages = 0;
        const QList<TScrapedPage::Link> links = ScrapeAll(c.query, &pages);
        EXPECT_EQ(links.size(), c.songs);
        EXPECT_EQ(pages, c.pages);
        // Across all pages of a query, no address may come twice.
        QSet<QByteArray> urls;
        for (const auto& link : links)
            urls.insert(link.Url);
        EXPECT_EQ(urls.size(), links.size()) << "a song listed twice";
    }

    // A page past the end is empty; a page that is no number is refused.
    EXPECT_TRUE(Scrape("/mp3board/search?search=track&page=9").Links.isEmpty());
    // Page numbers that are zero, negative, not a number, trailing text, empty or too large are
    // answered 400. Page 9, a valid number past the end, gives 200 with no rows.
    for (const QByteArray page : {"0", "-1", "x", "1x", "", "99999999999"})
        EXPECT_EQ(Fetch("/mp3board/search?search=&page=" + page).status, 400) << page.constData();
}

TEST_F(CatalogueTest, LinksNameTheHostTheRequestCameTo) {
    AddSong("Song.mp3", "song");
    Start();
    struct Case {
        QByteArray host, base;
    };
    // A host name with a port and a bracketed IPv6 address are used as given. Markup, a blank or
    // an empty Host fall back to the connection's own address.
    const Case cases[] = {
        {"music.example:8040", "http://music.example:8040"},
        {"[::1]:8040", "http://[::1]:8040"},
        // Anything else is not written into a page: the connection's own address instead.
        {"\"><script>x</script>", Base()},
        {"a b", Base()},
        {"", Base()},
    };
    for (const Case& c : cases) {
        const HttpReply reply =
            SendRaw(port, "GET /mp3board/search?search= HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        ASSERT_EQ(reply.status, 200) << c.host.constData();
        const TScrapedPage page = WebScrapers::Mp3Board(Lines(reply.body), PagesBase());
        ASSERT_EQ(page.Links.size(), 1) << c.host.constData();
        EXPECT_EQ(page.Links[0].Url, c.base + "/music/Song.mp3");
        // Whatever the Host header held, no script tag reaches the body.
        EXPECT_FALSE(reply.body.contains("<script>"));
    }
}

// Names and queries with the characters that could end a link, a row, the table or the page
// early, through the client's reader.
TEST(CataloguePages, AwkwardNamesAndQueriesReachTheReaderUnchanged) {
    const QByteArray base = "http://h:1/mp3board/search?search=";
    // These names must come back exactly from the link addresses, in this order.
    const QStringList carried = {
        "Ärger über Åsa.mp3", "Rock & Roll.mp3",     "Number #9.mp3",  "Say \"Hi\" 'Now'.mp3",
        "A > B.mp3",          "Ends with \">.mp3",   "100% pure.mp3",  "plus+minus=eq?;.mp3",
        "  blanks  .mp3",     "&amp; and &#38;.mp3", "日本語の歌.mp3",
    };
    // "<" (markup, or the end of the link text) and line breaks cannot be carried.
    const QStringList left = {"a<b>.mp3",      "line\nbreak.mp3", "cr\rhere.mp3",
                              "tab\there.mp3", "x</A>.mp3",       "x</TABLE>.mp3"};
    // All 17 songs fit on one page, fewer than 20, so no next-page link is expected.
    QList<CatalogueSong> songs;
    for (const QString& name : carried + left)
        songs.append({name, 1234});
    const TScrapedPage page =
        WebScrapers::Mp3Board(Lines(CataloguePages::Results(songs, "", 1, "http://h:1")), base);
    QStringList names;
    for (const TScrapedPage::Link& link : page.Links) {
        // The link's path is percent-decoded back to the file name, and the link text must be the
        // improved form of that name.
        ASSERT_TRUE(link.Url.startsWith("http://h:1/music/")) << link.Url.constData();
        const QString name = QString::fromUtf8(
            QByteArray::fromPercentEncoding(link.Url.mid(QByteArray("http://h:1/music/").size())));
        names << name;
        EXPECT_EQ(link.Name, ImproveMP3FileName(name.toUtf8()));
    }
    // Equality with carried, in order, shows that every name in left produced no link and did not
    // disturb the rows after it.
    EXPECT_EQ(names, carried);
    EXPECT_TRUE(page.NextPages.isEmpty());

    // 21 songs, so that a next-page link follows the table whatever the query holds.
    QList<CatalogueSong> many;
    // Twenty-one songs fill the first page with kRowsPerPage rows and leave one song for page 2,
    // so a next link always follows.
    for (int i = 0; i < 21; ++i)
        many.append({QString("Song %1.mp3").arg(i), 100});
    const QStringList queries = {
        "TD BGCOLOR=\"#A40000\"", "</TABLE>",      "NEXT\">x",
        "search=evil\">",         "ä & #\" ' <b>", "a+b%20c",
    };
    for (const QString& query : queries) {
        SCOPED_TRACE(query.toStdString());
        const QByteArray html = CataloguePages::Results(many, query, 1, "http://h:1");
        const TScrapedPage scraped = WebScrapers::Mp3Board(Lines(html), base);
        EXPECT_EQ(scraped.Links.size(), CataloguePages::kRowsPerPage);
        ASSERT_EQ(scraped.NextPages.size(), 1);
        ASSERT_TRUE(scraped.NextPages[0].startsWith("http://h:1/mp3board/search?"));
        // The server reads the next page's address back as the same query, page 2.
        const CatalogueRequest::Search next = CatalogueRequest::ParseSearch(
            scraped.NextPages[0].mid(QByteArray("http://h:1/mp3board/search?").size()));
        EXPECT_TRUE(next.ok);
        EXPECT_EQ(next.query, query);
        EXPECT_EQ(next.page, 2);
        // Shown above the table, escaped.
        const QByteArray above = html.left(html.indexOf("<TABLE"));
        EXPECT_TRUE(above.contains("VALUE=\"" + CataloguePages::Escape(query) + "\""));
        if (query.contains('"') || query.contains('<'))
            EXPECT_FALSE(above.contains(query.toUtf8()));
    }
}

TEST_F(CatalogueTest, SongsComeWholeWithTheirLength) {
    // An odd size, 3 MiB plus 17 bytes, so the last part of the body is not a whole block.
    const QByteArray big = RandomBytes(3 * 1024 * 1024 + 17, 7);
    AddSong("Big Song.mp3", big);
    AddSong("Small.mp3", "0123456789");
    AddSong("Empty.mp3", "");
    AddSong("Ärger & Co #1 \"Live\".mp3", "awkward");
    // A symbolic link that points to a song inside the music folder is served like the song
    // itself.
    ASSERT_TRUE(QFile::link(Music() + "Small.mp3", Music() + "Alias.mp3"));
    Start();
    struct Case {
        QByteArray target, range;
        int status;
        QByteArray body, contentRange;
    };
    const QByteArray bigSize = QByteArray::number(big.size());
    const Case cases[] = {
        {"/music/Big%20Song.mp3", "", 200, big, ""},
        {"/music/Small.mp3", "", 200, "0123456789", ""},
        {"/music/Empty.mp3", "", 200, "", ""},
        {"/music/Alias.mp3", "", 200, "0123456789", ""}, // a link inside the folder
        {"/music/%C3%84rger%20%26%20Co%20%231%20%22Live%22.mp3", "", 200, "awkward", ""},
        {"/music/Big%20Song.mp3", "bytes=100-", 206, big.mid(100),
         "bytes 100-" + QByteArray::number(big.size() - 1) + "/" + bigSize},
        {"/music/Small.mp3", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"/music/Small.mp3", "bytes=5-99", 206, "56789", "bytes 5-9/10"},
        {"/music/Small.mp3", "bytes=10-", 416, "", "bytes */10"},
        // Forms not taken: the whole song.
        {"/music/Small.mp3", "bytes=-3", 200, "0123456789", ""},
        {"/music/Small.mp3", "bytes=1-2,4-5", 200, "0123456789", ""},
        {"/music/Small.mp3", "lines=1-2", 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.constData() + (" " + c.range).toStdString());
        const HttpReply reply =
            Fetch(c.target, c.range.isEmpty() ? QByteArray() : "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.Header("Content-Range"), c.contentRange);
        // A 416 answer is only checked for its Content-Range header.
        if (c.status == 416) continue;
        EXPECT_EQ(reply.Header("Content-Type"), "audio/mpeg");
        // Content-Length must match the body sent, including 0 for the empty song.
        EXPECT_EQ(reply.Header("Content-Length"), QByteArray::number(c.body.size()));
        EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes";
    }
}

TEST_F(CatalogueTest, ASongAndTheRequestsAfterItKeepTheirOrder) {
    const QByteArray big = RandomBytes(4 * 1024 * 1024, 8);
    AddSong("Big.mp3", big);
    Start();
    // Kept alive: the next request on the connection is answered after the whole song.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray buffer;
    socket.write("GET /music/Big.mp3 HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    // The buffer is kept across ReadAnswer calls, so bytes read past one answer count toward the
    // next one. The 20-second wait allows for 4 MiB.
    HttpReply song = ReadAnswer(socket, buffer, 20000);
    ASSERT_EQ(song.status, 200);
    EXPECT_TRUE(song.body == big);
    // A second request on the same kept-alive connection must be answered with the search page.
    socket.write("GET /mp3board/search?search= HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    const HttpReply page = ReadAnswer(socket, buffer);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(WebScrapers::Mp3Board(Lines(page.body), PagesBase()).Links.size(), 1);

    // Sent while the song is still going out: never answered in the middle of it. It is answered
    // after it, or the connection closes after the song so that the client asks again.
    socket.write("GET /music/Big.mp3 HTTP/1.1\r\nHost: " + Host() +
                 "\r\n\r\nGET /mp3board/search?search= HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    song = ReadAnswer(socket, buffer, 20000);
    ASSERT_EQ(song.status, 200);
    EXPECT_TRUE(song.body == big);
    const HttpReply after = ReadAnswer(socket, buffer);
    // A status of 0 means no further answer came. The connection must then close with no stray
    // bytes left in the buffer.
    if (after.status == 0) {
        EXPECT_TRUE(WaitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        EXPECT_TRUE(buffer.isEmpty()) << buffer.left(100).constData();
    } else {
        EXPECT_EQ(after.status, 200);
        EXPECT_TRUE(after.body.startsWith("<HTML>"));
    }
}

TEST_F(CatalogueTest, ClientsThatLeaveAfterTheFirstBytesCostNothing) {
    const QByteArray big = RandomBytes(8 * 1024 * 1024, 9);
    AddSong("Big.mp3", big);
    Start();
    // As the client's link check does: the first bytes of the body, then away.
    for (int i = 0; i < 30; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("GET /music/Big.mp3 HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
        QByteArray got;
        ASSERT_TRUE(WaitUntil([&] {
            got += socket.readAll();
            const qsizetype end = got.indexOf("\r\n\r\n");
            // end + 4 is where the body begins; 4 more bytes means the body has started.
            return end >= 0 && got.size() >= end + 4 + 4;
        })) << i;
        EXPECT_TRUE(got.startsWith("HTTP/1.1 200"));
        socket.abort();
    }
    // The server keeps its connections as child QTcpSockets, so none may remain after the aborts.
    EXPECT_TRUE(WaitUntil([&] { return server->findChildren<QTcpSocket*>().isEmpty(); }));
    // After all the aborted transfers, a full fetch still returns the whole song unchanged.
    EXPECT_TRUE(Fetch("/music/Big.mp3").body == big);
}

TEST_F(CatalogueTest, AReaderThatStopsHoldsLittleAndMeetsTheIdleTimeOut) {
    // More than the socket buffers of both ends hold.
    QFile song(Music() + "Long.mp3");
    QDir().mkpath(Music());
    ASSERT_TRUE(song.open(QIODevice::WriteOnly));
    const QByteArray block(1024 * 1024, 'm');
    // 48 MiB written in 1 MiB blocks, so the song cannot fit in the socket buffers.
    for (int i = 0; i < 48; ++i)
        song.write(block);
    song.close();
    // A short idle time-out of 1.5 seconds, so the stalled reader is dropped within the wait
    // below.
    Start([](DirectoryServerOptions& options) { options.idleTimeoutMs = 1500; });

    QTcpSocket reader;
    reader.setReadBufferSize(16 * 1024); // stops taking bytes once this much waits
    reader.connectToHost(QHostAddress::LocalHost, port);
    reader.write("GET /music/Long.mp3 HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    // Waits for the first bytes, then gives the server half a second to fill whatever buffers it
    // will.
    ASSERT_TRUE(WaitUntil([&] { return reader.bytesAvailable() > 0; }));
    SpinFor(500);
    const QList<QTcpSocket*> held = server->findChildren<QTcpSocket*>();
    ASSERT_EQ(held.size(), 1);
    // Read from the file only as the socket takes it.
    EXPECT_LE(held[0]->bytesToWrite(), 2 * 64 * 1024);
    // The reader never reads again, so the server must drop the connection within 10 seconds.
    EXPECT_TRUE(WaitUntil([&] { return server->findChildren<QTcpSocket*>().isEmpty(); }, 10000));
}

TEST_F(CatalogueTest, NothingOutsideTheCatalogueIsServed) {
    TempFolder outside;
    outside.Write("secret.mp3", "secret");
    AddSong("Song.mp3", "song");
    www.Write("music/.hidden.mp3", "secret");
    www.Write("music/notes.txt", "secret");
    www.Write("music/sub/inner.mp3", "secret");
    QDir().mkpath(Music() + "folder.mp3");
    ASSERT_TRUE(QFile::link(outside.File("secret.mp3"), Music() + "out.mp3"));
    ASSERT_TRUE(QFile::link(outside.Path(), Music() + "outdir"));
    // The music folder seen from the www folder under another name.
    ASSERT_TRUE(QFile::link(Music(), www.Path() + "songs"));
    Start();
    // A relative path from the music folder to the outside file, made of "../" steps.
    const QByteArray up = QDir(Music()).relativeFilePath(outside.File("secret.mp3")).toUtf8();
    // Each target tries another route out of the folder or to a file that is not a song: encoded
    // or backslash separators, encoded dots, links that lead outside, subfolders, a folder, a NUL
    // byte, invalid UTF-8, a trailing slash, or the music folder reached under another name.
    const QByteArray targets[] = {
        "/music/" + up,
        "/music/" + QByteArray(up).replace("/", "%2F"),
        "/music/" + QByteArray(up).replace("/", "%2f").replace(".", "%2e"),
        "/music/" + QByteArray(up).replace("/", "%5C"),
        "/music/..%2F..%2Fmusic%2F.hidden.mp3",
        "/music/.hidden.mp3",
        "/music/%2Ehidden.mp3",
        "/music/out.mp3",
        "/music/outdir/secret.mp3",
        "/music/outdir%2Fsecret.mp3",
        "/music/sub/inner.mp3",
        "/music/sub%2Finner.mp3",
        "/music/folder.mp3",
        "/music/notes.txt",
        "/music/missing.mp3",
        "/music/",
        "/music/Song.mp3%00.txt",
        "/music/%FF%FE.mp3",
        "/music/Song.mp3/",
        // The songs are not static files either.
        "/songs/Song.mp3",
        "/music%2FSong.mp3",
        "/music/../music/Song.mp3",
    };
    for (const QByteArray& target : targets) {
        const HttpReply reply = Fetch(target);
        // Every such target gets 404, and the answer body echoes neither the secret nor the name
        // it asked for.
        EXPECT_EQ(reply.status, 404) << target.toStdString();
        EXPECT_FALSE(reply.body.contains("secret")) << target.toStdString();
        EXPECT_FALSE(reply.body.contains("song")) << target.toStdString();
    }
    // Nor listed.
    int pages = 0;
    // The listing holds only the one real song.
    const QList<TScrapedPage::Link> links = ScrapeAll("", &pages);
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].Url, Base() + "/music/Song.mp3");
    EXPECT_EQ(Fetch("/music/Song.mp3").body, "song");

    // For the song, the results page and the shop page, each of POST, PUT and DELETE gets 405 with
    // "Allow: GET".
    for (const QByteArray target :
         {"/music/Song.mp3", "/mp3board/search?search=", "/evenbetterbin/nph-cdcat08.cgi"}) {
        for (const QByteArray method : {"POST", "PUT", "DELETE"}) {
            const HttpReply reply =
                SendRaw(port, method + " " + target + " HTTP/1.1\r\nHost: " + Host() +
                                  "\r\nContent-Length: 1\r\n\r\nx");
            EXPECT_EQ(reply.status, 405) << method.constData() << " " << target.constData();
            EXPECT_EQ(reply.Header("Allow"), "GET");
        }
    }
}

TEST_F(CatalogueTest, ShopPageListsTheMatchingTitles) {
    AddSong("ABBA - Gold.mp3", "a");
    AddSong("Abba - Waterloo.mp3", "b");
    AddSong("Rock & Roll <live>.mp3", "c");
    AddSong("Other.mp3", "d");
    Start();
    TSearchResults results;
    // No temporary folder is given, since only ShopUrl is used here.
    TWebSearch web(&results, QString());
    TWebSearchConfig config;
    // The shop address points at this server, so ShopUrl builds links to it.
    config.ShopHost = QString::fromLatin1(Base());
    web.SetConfig(config);
    struct Case {
        QByteArray query;
        QByteArrayList present, absent;
    };
    // "abba gold" must match only the title that holds both words, in any case. Hrefs are
    // percent-encoded and titles drop ".mp3". & and < are escaped in both titles and the echoed
    // query. With no match, the page shows the escaped query and no list items.
    const Case cases[] = {
        {"abba gold",
         {"<A HREF=\"/music/ABBA%20-%20Gold.mp3\">ABBA - Gold</A>"},
         {"Waterloo", "No title"}},
        {"ABBA", {">ABBA - Gold</A>", ">Abba - Waterloo</A>"}, {"Other", "No title"}},
        {"rock & roll",
         {">Rock &amp; Roll &lt;live&gt;</A>", "\"rock &amp; roll\""},
         {"<live>", "No title"}},
        {"<script>x", {"No title matches \"&lt;script&gt;x\"."}, {"<script>", "<LI>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.constData());
        const QByteArray url = web.ShopUrl(c.query).toUtf8();
        ASSERT_TRUE(url.startsWith(Base() + "/evenbetterbin/nph-cdcat08.cgi?"));
        // The address built by the client, minus the base, is the request target.
        const HttpReply reply = Fetch(url.mid(Base().size()));
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
        for (const QByteArray& text : c.present)
            EXPECT_TRUE(reply.body.contains(text)) << text.constData() << "\n"
                                                   << reply.body.constData();
        for (const QByteArray& text : c.absent)
            EXPECT_FALSE(reply.body.contains(text)) << text.constData();
    }
}

TEST_F(CatalogueTest, TheListingIsKeptAndFollowsTheFolder) {
    AddSong("One.mp3", "1");
    // A Catalogue used directly, with no server, on the fixture's music folder.
    Catalogue catalogue(Music(), 60 * 60 * 1000);
    EXPECT_EQ(catalogue.Matching("").size(), 1);
    // Seconds later, the folder unchanged: the listing kept is used.
    SpinFor(2600);
    EXPECT_EQ(catalogue.Matching("").size(), 1);
    const int scans = catalogue.Scans();
    EXPECT_EQ(catalogue.Matching("one").size(), 1);
    EXPECT_EQ(catalogue.Scans(), scans);
    // A song added or removed shows at once.
    AddSong("Two.mp3", "2");
    // Adding or removing a file, or removing the whole folder, changes the very next Matching
    // call.
    EXPECT_EQ(catalogue.Matching("").size(), 2);
    ASSERT_TRUE(QFile::remove(Music() + "One.mp3"));
    EXPECT_EQ(catalogue.Matching("").size(), 1);
    ASSERT_TRUE(QDir(Music()).removeRecursively());
    EXPECT_TRUE(catalogue.Matching("").isEmpty());
    AddSong("Three.mp3", "3");
    EXPECT_EQ(catalogue.Matching("").size(), 1);
}

// The client's web search, with its own defaults, against a catalogue of songs made by lame:
// every song a row with its real header fields and size, through the pages and the link checks.
TEST_F(CatalogueTest, TheClientsWebSearchFindsEverySongWithItsRealFields) {
    // Real MP3 files are made with the lame encoder; without it on the path the test is skipped.
    if (QStandardPaths::findExecutable("lame").isEmpty()) GTEST_SKIP() << "no lame";
    struct Song {
        QString name;
        int kbps, hz;
    };
    const QList<Song> songs = {
        {"Plain Song.mp3", 128, 44100},    {"Ärger über Åsa.mp3", 160, 48000},
        {"Rock & Roll.mp3", 192, 32000},   {"Number #9 \"Live\" 'Now'.mp3", 112, 44100},
        {"Ends with \">.mp3", 128, 32000},
    };
    QDir().mkpath(Music());
    QMap<QString, QStringList> all; // caption -> size, kb/s, kHz, user, folder
    quint32 seed = 1;
    for (const Song& song : songs) {
        // A real MP3 at the given bit rate and sample rate; each song gets its own seed.
        const QByteArray bytes = MakeMp3(Music() + song.name, song.kbps, song.hz, 3, seed++);
        ASSERT_FALSE(bytes.isEmpty()) << song.name.toStdString();
        // The row expected for it: the real byte size and kb/s, and kHz rounded to nearest, so
        // 44100 gives (44100 + 500) / 1000 = 44, and 32000 gives 32. The user is always "The Web"
        // and the folder is "music".
        all[RowCaption(song.name)] = {QString::number(bytes.size()), QString::number(song.kbps),
                                      QString::number((song.hz + 500) / 1000), "The Web", "music"};
    }
    // Enough more for a second page.
    const QByteArray filler = ReadFileBytes(Music() + "Plain Song.mp3");
    // Twenty copies of the first song bring the catalogue to 25 listed songs, more than one page
    // of 20.
    for (int i = 1; i <= 20; ++i) {
        const QString name = QString("Filler %1.mp3").arg(i, 2, 10, QChar('0'));
        AddSong(name, filler);
        all[RowCaption(name)] = {QString::number(filler.size()), "128", "44", "The Web", "music"};
    }
    // A name the pages cannot carry: no row, and the others still come.
    AddSong("Tag <b>.mp3", filler);
    Start();

    TempFolder temp;
    TIniFile settings(temp.File("Quaver.ini"));
    TSearchResults results;
    TWebSearch web(&results, temp.File("temp"));
    // The settings file is empty, so every setting comes from the client's defaults, with this
    // server as the host.
    web.SetConfig(TWebSearchConfig::Read(settings, QString::fromLatin1(Base()) + "/", QString()));
    web.SetFilters(0, 0);

    struct Case {
        QByteArray query;
        QStringList songs; // empty: all
    };
    // An empty songs list means every row in all. "-" means the query must find nothing.
    const Case cases[] = {
        {"", {}},
        {"ÄRGER", {"Ärger über Åsa.mp3"}},
        {"& roll", {"Rock & Roll.mp3"}},
        {"#9 \"live\"", {"Number #9 \"Live\" 'Now'.mp3"}},
        {"\">", {"Ends with \">.mp3"}},
        {"no such song", {"-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.constData());
        QMap<QString, QStringList> expected;
        if (c.songs.isEmpty()) expected = all;
        for (const QString& name : c.songs)
            if (name != "-") expected[RowCaption(name)] = all.value(RowCaption(name));
        results.Clear();
        web.Start(c.query);
        // Each search must finish within a minute, including page fetches and link checks.
        ASSERT_TRUE(WaitUntil([&] { return !web.Running(); }, 60000));
        // Rows are keyed by caption, so order does not matter. The count check below catches a row
        // listed twice, which the map would merge into one.
        QMap<QString, QStringList> rows;
        const TResultListModel& view = results.ListView();
        for (int r = 0; r < view.Count(); ++r)
            rows[view.Cell(r, TResultListModel::File)] = {
                view.Cell(r, TResultListModel::Size), view.Cell(r, TResultListModel::Kbps),
                view.Cell(r, TResultListModel::KHz), view.Cell(r, TResultListModel::User),
                view.Cell(r, TResultListModel::Folder)};
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(view.Count(), expected.size()) << "a row twice";
    }
    // The search leaves no files behind in its temporary folder.
    EXPECT_EQ(QDir(temp.File("temp")).entryList(QDir::Files).size(), 0);
}

} // namespace
