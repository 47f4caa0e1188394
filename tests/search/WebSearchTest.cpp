#include "search/WebSearch.h"

#include "app/StartupData.h"
#include "base/IniFile.h"
#include "common/TestUtil.h"
#include "library/StringHandling.h"
#include "search/SearchResults.h"

#include <QDir>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// A web server on one loopback address with canned answers by request target (path and query).
// Unknown targets get 404; "stall" targets are read and never answered.
class TWebServer : public QObject {
public:
    // Serve may run several times for one connection, as the request arrives in pieces; each
    // socket frees itself once the client or the server closes it.
    explicit TWebServer(const char* address = "127.0.0.1") {
        // Port 0 lets the system pick a free port, so tests never collide on a fixed one; Base
        // reports the port chosen. The result of listen is not checked.
        m_server.listen(QHostAddress(QString::fromLatin1(address)), 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QByteArray Base() const {
        return "http://" + m_server.serverAddress().toString().toLatin1() + ":" +
               QByteArray::number(m_server.serverPort());
    }

    // With withLength false, no Content-Length is sent, so the client can only find the body's end
    // when the connection closes. A 40000-byte body otherwise gets "Content-Length: 40000".
    static QByteArray Ok(const QByteArray& body, bool withLength = true) {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
        if (withLength) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return head + "\r\n" + body;
    }

    // Keyed by the exact target, query included, such as "/mp3board?search=help"; a target that
    // differs in any character misses.
    QMap<QByteArray, QByteArray> answers;
    // Answers made up for targets not in answers; empty = 404.
    std::function<QByteArray(const QByteArray& target)> dynamic;
    bool stallAll = false;
    QByteArrayList requested; // targets in arrival order
    // Only stalled connections are counted, so after a stall, 0 means the client has closed every
    // one of them.
    int open = 0;             // connections not yet closed by the client

private:
    // Buffers each socket's bytes until the blank line ending the header, then takes the second
    // word of the request line: "GET /a?b HTTP/1.1" gives "/a?b". The body of the request is
    // ignored.
    void Serve(QTcpSocket* s) {
        QByteArray& pending = m_pending[s];
        pending += s->readAll();
        if (!pending.contains("\r\n\r\n")) return;
        const QByteArray target = pending.left(pending.indexOf("\r\n")).split(' ').value(1);
        // Replaces the buffered request, so its header end is not found again when more bytes
        // arrive on that socket.
        pending = "done";
        requested << target;
        if (stallAll) {
            ++open;
            // Fires when the client drops the stalled connection, which is how tests see that
            // time-outs and Stop close sockets.
            connect(s, &QTcpSocket::disconnected, this, [this] { --open; });
            return;
        }
        // Lookup order is the fixed answer, then the dynamic one, then 404; an empty answer from
        // either falls through to the next.
        QByteArray answer = answers.value(target);
        if (answer.isEmpty() && dynamic) answer = dynamic(target);
        if (answer.isEmpty()) answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        s->write(answer);
        // Qt writes the pending answer before closing, so the client gets the whole body, then the
        // end of the connection.
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    QMap<QTcpSocket*, QByteArray> m_pending;
};

// An MPEG 1 layer 3 song of the given size whose header announces the rate and mode.
QByteArray Song(int bitrateIndex, bool mono, int size = 40000) {
    // Bytes after the first four stay zero, so only the frame header tells the rate and mode, and
    // the size is exactly size bytes.
    QByteArray bytes(size, '\0');
    bytes[0] = char(0xFF);
    bytes[1] = char(0xFB);
    // The index fills the header's high four bits; in these tests index 8 shows as 112 kb/s, 9 as
    // 128, 10 as 160 and 11 as 192.
    bytes[2] = char(bitrateIndex << 4); // 44100 Hz, no padding
    bytes[3] = char(mono ? 0xC0 : 0x00);
    return bytes;
}

// Fixtures hold the placeholders SONGHOST and ENGINEHOST, replaced here by the servers' origins so
// every scraped link leads back to a test server.
QByteArray Fixture(const char* name, const QByteArray& songHost, const QByteArray& engineHost) {
    QByteArray page = ReadFileBytes(FixturePath(QString("search/fixtures/web/") + name));
    page.replace("SONGHOST", songHost);
    page.replace("ENGINEHOST", engineHost);
    return page;
}

// The scrapers take a page as a list of lines, so fixtures pass through the same line splitting
// the search uses.
QByteArrayList Lines(const QByteArray& page) {
    QByteArrayList lines;
    LoadMemoFromMemoryStream(lines, page);
    return lines;
}

// Member order matters: results exists before web gets its address, and both servers listen before
// the constructor body reads engines.Base().
struct Rig {
    TempFolder temp;
    TSearchResults results;
    TWebSearch web{&results, QString()};
    TWebServer engines{"127.0.0.1"};
    TWebServer songs{"127.0.0.2"};

    Rig() {
        // Downloads under check are written here; tests count its files to see them made and
        // deleted.
        web.SetTempFolder(temp.File("temp"));
        TWebSearchConfig c;
        // All three engines share the engine server. Mp3BoardFirstPage becomes the origin plus
        // "/mp3board?search=%1", so Start("help") requests "/mp3board?search=help".
        c.Mp3BotHost = QString::fromLatin1(engines.Base());
        c.AudioFindHost = c.Mp3BotHost;
        c.ShopHost = c.Mp3BotHost;
        c.Mp3BoardBase = c.Mp3BotHost + "/mp3board?search=";
        c.Mp3BotFirstPage = c.Mp3BotHost + "/cgi-bin/mp3asp/search.asp?since=&searchwords=%1";
        c.AudioFindFirstPage = c.Mp3BotHost + "/search.html?query=%1";
        c.Mp3BoardFirstPage = c.Mp3BoardBase + "%1";
        web.SetConfig(c);
        // Zero filters let every checked song through, so only the config's quality rules decide
        // rows until a test sets filters.
        web.SetFilters(0, 0);
    }
    int TempFiles() const { return int(QDir(temp.File("temp")).entryList(QDir::Files).size()); }
    // Rows by caption: size, kb/s, kHz, user, folder, image.
    QMap<QString, QStringList> Rows() const {
        // Rows are keyed by caption, so two rows with one caption would leave only the later one.
        QMap<QString, QStringList> out;
        const TResultListModel& v = results.ListView();
        for (int r = 0; r < v.Count(); ++r)
            out[v.Cell(r, TResultListModel::File)] = {
                v.Cell(r, TResultListModel::Size),   v.Cell(r, TResultListModel::Kbps),
                v.Cell(r, TResultListModel::KHz),    v.Cell(r, TResultListModel::User),
                v.Cell(r, TResultListModel::Folder), QString::number(v.RowImage(r))};
        return out;
    }
};

} // namespace

// Each case scrapes one fixture and compares the taken links, written as "url|name", and the next
// pages in their order.
TEST(WebScrapers, PagesOfEachEngine) {
    const QByteArray song = "http://songs:81";
    const QByteArray engine = "http://engine:80";
    // Names reported as already shown must start no check, which the first case relies on.
    auto existing = [](const QByteArray& name) { return name == "Shown Song"; };
    struct Case {
        const char* fixture;
        std::function<TScrapedPage(const QByteArrayList&)> scrape;
        QByteArrayList links; // link|name
        QByteArrayList next;
    };
    const QList<Case> cases = {
        // The info link is no song and takes the entry after it along; a name already shown
        // starts no check.
        {"mp3bot.html",
         [&](const QByteArrayList& l) {
             return WebScrapers::Mp3Bot(l, engine + "/bot/", existing);
         },
         {song + "/beatles/good.mp3|Good Song", song + "/beatles/low.mp3|Low Song",
          song + "/beatles/mono.mp3|Mono Song", song + "/beatles/nolength.mp3|No Length"},
         {engine + "/bot/search.asp?since=&searchwords=help&page=2"}},
        // No songs read from a "No records found" page, but its page link is followed.
        {"mp3bot_norecords.html",
         [&](const QByteArrayList& l) {
             return WebScrapers::Mp3Bot(l, engine + "/bot/", existing);
         },
         {},
         {engine + "/bot/search.asp?since=&searchwords=help&page=3"}},
        // Links to the engine itself are skipped; a "next >>" caption ends the list.
        {"audiofind.html",
         [&](const QByteArrayList& l) { return WebScrapers::AudioFind(l, "engine"); },
         {song + "/finds/fine.mp3|Fine Tune.mp3", song + "/finds/wrong.mp3|Wrong Rate.mp3"},
         {engine + "/search.html?query=help&page=2"}},
        // Only the first "next" line counts; non-http links are not taken.
        {"mp3board.html",
         [&](const QByteArrayList& l) { return WebScrapers::Mp3Board(l, engine + "/b?search="); },
         {song + "/board/one.mp3|Board One.mp3", song + "/board/three.mp3|Board Three.mp3"},
         {engine + "/b?search=help&start=20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Fixtures get fixed, made-up origins here, so expected links can be written out in full.
        const TScrapedPage page = c.scrape(Lines(Fixture(c.fixture, song, engine)));
        QByteArrayList links;
        for (const auto& l : page.Links)
            links << l.Url + "|" + l.Name;
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(page.NextPages, c.next);
    }
}

// A link's source is its last folder, the host when the file sits at the root and empty when the
// link has no host.
TEST(WebScrapers, SourceIsTheLinksLastFolder) {
    EXPECT_EQ(WebScrapers::SourceOfLink("http://host/music/beatles/help.mp3"), "beatles");
    EXPECT_EQ(WebScrapers::SourceOfLink("http://host/help.mp3"), "host");
    EXPECT_EQ(WebScrapers::SourceOfLink("help.mp3"), "");
}

// Against the default 128 kb/s, 44 kHz, stereo: image 0 meets all three, 2 falls short of one, and
// 1 appears when the bitrate or frequency is 0. The kHz column is the frequency divided by 1000,
// so 22050 shows "22".
TEST(WebSearch, RowImageFollowsTheQualitySettings) {
    TSearchResults results;
    TWebSearch web(&results, QString());
    TWebSearchConfig c; // 128 kb/s, 44 kHz, stereo needed
    web.SetConfig(c);
    struct Case {
        int bitrate, frequency;
        bool stereo;
        int image;
        const char* kHz;
    };
    const Case cases[] = {
        {128, 44100, true, 0, "44"}, {112, 44100, true, 2, "44"}, {128, 44100, false, 2, "44"},
        {128, 32000, true, 2, "32"}, {0, 44100, true, 1, "44"},   {160, 0, true, 1, "0"},
        {192, 48000, true, 0, "48"}, {128, 22050, true, 2, "22"},
    };
    // Rows are compared by index, so the view must keep rows in the order they were added.
    for (const Case& k : cases)
        web.AddHTTPToListView("<b>Name</b>", 50000, k.bitrate, k.frequency, k.stereo, "dir");
    ASSERT_EQ(results.ListView().Count(), int(std::size(cases)));
    for (int r = 0; r < results.ListView().Count(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(results.ListView().RowImage(r), cases[r].image);
        EXPECT_EQ(results.ListView().Cell(r, TResultListModel::KHz), cases[r].kHz);
        EXPECT_EQ(results.ListView().Cell(r, TResultListModel::User), "The Web");
        // Scraped text is shown as it is, never as markup.
        EXPECT_EQ(results.ListView().Cell(r, TResultListModel::File), "<b>Name</b>");
    }
    // With stereo no longer needed, a mono 128 kb/s, 44 kHz song meets every rule and gets image
    // 0.
    c.NeedStereo = false;
    web.SetConfig(c);
    web.AddHTTPToListView("Mono", 50000, 128, 44100, false, "dir");
    EXPECT_EQ(results.ListView().RowImage(results.ListView().Count() - 1), 0);
}

// Pages of all three engines lead to songs on the song server; only the links that pass the checks
// become rows.
TEST(WebSearch, ChecksSongLinksOfAllThreeEngines) {
    Rig rig;
    const QByteArray e = rig.engines.Base(), s = rig.songs.Base();
    rig.engines.answers["/cgi-bin/mp3asp/search.asp?since=&searchwords=help"] =
        TWebServer::Ok(Fixture("mp3bot.html", s, e));
    rig.engines.answers["/cgi-bin/mp3asp/search.asp?since=&searchwords=help&page=2"] =
        TWebServer::Ok(Fixture("mp3bot_norecords.html", s, e));
    rig.engines.answers["/cgi-bin/mp3asp/search.asp?since=&searchwords=help&page=3"] =
        TWebServer::Ok(Fixture("mp3bot_last.html", s, e));
    rig.engines.answers["/search.html?query=help"] =
        TWebServer::Ok(Fixture("audiofind.html", s, e));
    rig.engines.answers["/mp3board?search=help"] = TWebServer::Ok(Fixture("mp3board.html", s, e));

    rig.songs.answers["/beatles/good.mp3"] = TWebServer::Ok(Song(9, false, 41000));
    rig.songs.answers["/beatles/low.mp3"] = TWebServer::Ok(Song(8, false));
    rig.songs.answers["/beatles/mono.mp3"] = TWebServer::Ok(Song(9, true));
    // No Content-Length, so the check cannot learn the size; "No Length" is missing from the
    // expected rows.
    rig.songs.answers["/beatles/nolength.mp3"] = TWebServer::Ok(Song(9, false), false);
    rig.songs.answers["/pagethree/third.mp3"] = TWebServer::Ok(Song(10, false));
    rig.songs.answers["/finds/fine.mp3"] = TWebServer::Ok(Song(11, false, 5000000));
    // An HTML answer with no song header; "Wrong Rate.mp3" gets no row.
    rig.songs.answers["/finds/wrong.mp3"] =
        TWebServer::Ok("<html>moved</html>" + QByteArray(40000, ' '));
    // 29999 and 30001 bytes lie on either side of the size limit: only "Board Three.mp3" appears.
    rig.songs.answers["/board/one.mp3"] = TWebServer::Ok(Song(9, false, 29999));
    rig.songs.answers["/board/three.mp3"] = TWebServer::Ok(Song(9, false, 30001));

    rig.web.Start("help");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));

    const QMap<QString, QStringList> expected = {
        {"Good Song", {"41000", "128", "44", "The Web", "beatles", "0"}},
        {"Low Song", {"40000", "112", "44", "The Web", "beatles", "2"}},
        {"Mono Song", {"40000", "128", "44", "The Web", "beatles", "2"}},
        {"Third Song", {"40000", "160", "44", "The Web", "pagethree", "0"}},
        {"Fine Tune.mp3", {"5000000", "192", "44", "The Web", "finds", "0"}},
        {"Board Three.mp3", {"30001", "128", "44", "The Web", "board", "0"}},
    };
    // On failure, the song targets that were requested are printed to show which checks ran.
    EXPECT_EQ(rig.Rows(), expected) << rig.songs.requested.join(" ").constData();
    // Each row keeps the link it was checked by, so that it can be downloaded.
    const QMap<QString, QByteArray> links = {
        {"Good Song", "/beatles/good.mp3"},   {"Low Song", "/beatles/low.mp3"},
        {"Mono Song", "/beatles/mono.mp3"},   {"Third Song", "/pagethree/third.mp3"},
        {"Fine Tune.mp3", "/finds/fine.mp3"}, {"Board Three.mp3", "/board/three.mp3"},
    };
    const TResultListModel& view = rig.results.ListView();
    for (int r = 0; r < view.Count(); ++r) {
        const QString name = view.Cell(r, TResultListModel::File);
        // Each row must map to a result whose link is the full song address, with no user, since
        // web results come from no peer.
        const TSearchResultRef result = view.ResultAt(r);
        ASSERT_NE(result, nullptr) << name.toStdString();
        EXPECT_EQ(result->Link, s + links.value(name)) << name.toStdString();
        EXPECT_EQ(result->User, nullptr);
        EXPECT_EQ(QString::fromLatin1(result->Size), view.Cell(r, TResultListModel::Size));
    }
    // The page after the "No records found" page was read.
    EXPECT_TRUE(rig.engines.requested.contains(
        "/cgi-bin/mp3asp/search.asp?since=&searchwords=help&page=3"));
    // Every check's temporary download is gone once the search ends.
    EXPECT_EQ(rig.TempFiles(), 0);
}

TEST(WebSearch, FiltersOfTheSearchPageApply) {
    Rig rig;
    const QByteArray e = rig.engines.Base(), s = rig.songs.Base();
    rig.engines.answers["/mp3board?search=help"] = TWebServer::Ok(Fixture("mp3board.html", s, e));
    rig.songs.answers["/board/one.mp3"] = TWebServer::Ok(Song(8, false));   // 112 kb/s
    rig.songs.answers["/board/three.mp3"] = TWebServer::Ok(Song(9, false)); // 128 kb/s
    // Filters of 128 kb/s and 44 kHz drop the 112 kb/s song and keep the 128 kb/s one.
    rig.web.SetFilters(128, 44);
    rig.web.Start("help");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));
    EXPECT_EQ(rig.Rows().keys(), QStringList{"Board Three.mp3"});
}

TEST(WebSearch, SilentLinkEndsAtItsTimeOutWithoutItsFile) {
    Rig rig;
    TWebSearchConfig c = rig.web.Config();
    // A 300 ms time-out keeps the test short; the server answers nothing.
    c.CheckLinkTimeOut = 300;
    rig.web.SetConfig(c);
    rig.songs.stallAll = true;
    rig.web.CheckLink(rig.songs.Base() + "/silent.mp3", "Silent");
    // Once the request has arrived, its download file exists in the temp folder.
    ASSERT_TRUE(WaitUntil([&] { return rig.songs.requested.size() == 1; }));
    EXPECT_EQ(rig.TempFiles(), 1);
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 5000));
    EXPECT_EQ(rig.TempFiles(), 0);
    EXPECT_EQ(rig.results.ListView().Count(), 0);
    // The time-out must also close the socket, which the server sees as open falling back to 0.
    EXPECT_TRUE(WaitUntil([&] { return rig.songs.open == 0; }));
}

// Twelve HTTP checks and two links of other schemes: 8 running plus 4 queued makes 12, so the
// other two are dropped, never queued.
TEST(WebSearch, AtMostEightChecksRunTheRestWait) {
    Rig rig;
    TWebSearchConfig c = rig.web.Config();
    c.CheckLinkTimeOut = 400;
    rig.web.SetConfig(c);
    rig.songs.stallAll = true;
    for (int i = 0; i < 12; ++i)
        rig.web.CheckLink(rig.songs.Base() + "/s" + QByteArray::number(i) + ".mp3", "Song");
    rig.web.CheckLink("ftp://elsewhere/song.mp3", "Not Http");
    rig.web.CheckLink("file:///etc/passwd", "Local");
    EXPECT_EQ(rig.web.RunningCheckCount(), 8);
    EXPECT_EQ(rig.web.QueuedCheckCount(), 4);
    ASSERT_TRUE(WaitUntil([&] { return rig.songs.requested.size() == 8; }));
    // A short pause shows that no ninth request starts while eight are stalled.
    SpinFor(100);
    EXPECT_EQ(rig.songs.requested.size(), 8);
    // As checks time out the queued ones follow, never more than eight at once.
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 10000));
    EXPECT_EQ(rig.songs.requested.size(), 12);
    // All twelve ran in the end, but never more than eight together.
    EXPECT_EQ(rig.web.PeakRunningChecks(), 8);
    EXPECT_EQ(rig.TempFiles(), 0);
}

// Three engine requests and ten song checks all stall; Stop must end them at once.
TEST(WebSearch, StopDropsEveryRequest) {
    Rig rig;
    rig.engines.stallAll = true;
    rig.songs.stallAll = true;
    rig.web.Start("help");
    for (int i = 0; i < 10; ++i)
        rig.web.CheckLink(rig.songs.Base() + "/s" + QByteArray::number(i) + ".mp3", "Song");
    ASSERT_TRUE(WaitUntil([&] { return rig.engines.requested.size() == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return rig.songs.requested.size() == 8; }));
    EXPECT_EQ(rig.web.EngineRequestCount(), 3);
    rig.web.Stop();
    // Stop works synchronously: Running is false and the temp files are deleted before it returns.
    EXPECT_FALSE(rig.web.Running());
    EXPECT_EQ(rig.TempFiles(), 0);
    // The connections are closed and nothing else starts.
    EXPECT_TRUE(WaitUntil([&] { return rig.engines.open == 0 && rig.songs.open == 0; }));
    // The two queued checks never start after Stop, and no row appears.
    SpinFor(200);
    EXPECT_EQ(rig.songs.requested.size(), 8);
    EXPECT_EQ(rig.results.ListView().Count(), 0);
}

TEST(WebSearch, EndlessPagingStopsAtTwentyPages) {
    Rig rig;
    // Every Mp3Board page links to one more.
    rig.engines.dynamic = [](const QByteArray& target) -> QByteArray {
        const qsizetype at = target.indexOf("search=");
        if (at < 0) return QByteArray();
        return TWebServer::Ok("<table><tr><td bgcolor=\"#a40000\">x</td></tr></table>\n"
                              "<a href=\"x?search=" +
                              target.mid(at + 7) + "1\">Next</a>\n");
    };
    rig.web.Start("q");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));
    // Both the search's own count and the server's count of "/mp3board" targets must equal the
    // limit.
    EXPECT_EQ(rig.web.PagesRequested(TWebSearch::Mp3BoardEngine), TWebSearch::MaxPagesPerEngine);
    int board = 0;
    for (const QByteArray& t : rig.engines.requested)
        board += t.startsWith("/mp3board") ? 1 : 0;
    EXPECT_EQ(board, TWebSearch::MaxPagesPerEngine);
}

TEST(WebSearch, PageLinkingToItselfIsReadOnce) {
    Rig rig;
    const QByteArray e = rig.engines.Base(), s = rig.songs.Base();
    QByteArray page = Fixture("mp3bot_last.html", s, e);
    // The first page now links to itself, so it is read once, and the one song of mp3bot_last.html
    // gives one row.
    page.prepend("<a href=\"search.asp?since=&searchwords=help\"><IMG SRC=\"/mediabot/n.gif\">\n");
    rig.engines.answers["/cgi-bin/mp3asp/search.asp?since=&searchwords=help"] =
        TWebServer::Ok(page);
    rig.songs.answers["/pagethree/third.mp3"] = TWebServer::Ok(Song(10, false));
    rig.web.Start("help");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));
    EXPECT_EQ(rig.engines.requested.count("/cgi-bin/mp3asp/search.asp?since=&searchwords=help"), 1);
    EXPECT_EQ(rig.results.ListView().Count(), 1);
}

TEST(WebSearch, OversizedPageIsNotRead) {
    Rig rig;
    const QByteArray e = rig.engines.Base(), s = rig.songs.Base();
    QByteArray page = Fixture("mp3board.html", s, e);
    // MaxBodySize extra blanks push the body over the limit, so none of its links are checked.
    page.insert(page.indexOf("</table>"), QByteArray(TWebSearch::MaxBodySize, ' '));
    rig.engines.answers["/mp3board?search=help"] = TWebServer::Ok(page);
    rig.web.Start("help");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));
    EXPECT_TRUE(rig.songs.requested.isEmpty());
}

TEST(WebSearch, ShopSearchForTheQuery) {
    TSearchResults results;
    TWebSearch web(&results, QString());
    TWebSearchConfig c;
    c.ShopHost = "http://shop.test";
    web.SetConfig(c);
    // Blanks around the query are trimmed, inner blanks become "+" and quotes become %22.
    EXPECT_EQ(web.ShopUrl(" abba \"gold\" "),
              "http://shop.test/evenbetterbin/nph-cdcat08.cgi?query_mode1=title&"
              "query_combination1=AND&query_input1=abba+%22gold%22&query_position=0&"
              "query_sortmethod=title&query_number=0&query_offset=50&medium=2150");
}

TEST(WebSearch, ShopSearchCarriesEveryCharacterOfTheQuery) {
    TSearchResults results;
    TWebSearch web(&results, QString());
    TWebSearchConfig c;
    c.ShopHost = "http://shop.test";
    web.SetConfig(c);
    // "&", "#", "+" and "%" would end the value or change it: escaped; blanks stay "+".
    EXPECT_TRUE(web.ShopUrl("R&B #1 c++ 100%")
                    .contains("&query_input1=R%26B+%231+c%2B%2B+100%25&query_position=0&"));
}

TEST(WebSearch, FirstPageQueryReachesTheEngineAsTyped) {
    Rig rig;
    TWebSearchConfig c = rig.web.Config();
    c.Mp3BotFirstPage.clear();
    c.AudioFindFirstPage.clear();
    rig.web.SetConfig(c);
    // Clearing two first pages leaves only Mp3Board running. The query is trimmed, blanks become
    // "+", "&", "#", "+", "%" and quotes are escaped, and the UTF-8 bytes of the last letter
    // become %C3%84.
    rig.web.Start(" R&B #1 c++ 100% \"live\" \xC3\x84 ");
    ASSERT_TRUE(WaitUntil([&] { return !rig.web.Running(); }, 20000));
    // Only the engine with a first page ran.
    EXPECT_EQ(rig.engines.requested,
              QByteArrayList{"/mp3board?search=R%26B+%231+c%2B%2B+100%25+%22live%22+%C3%84"});
}

TEST(WebSearch, SettingsDefaultToTheDirectoryServer) {
    TempFolder folder;
    TIniFile ini(folder.File("Quaver.ini"));
    TWebSearchConfig c = TWebSearchConfig::Read(ini, "http://dir:8040/", QString());
    // Only the catalogue's engine runs: the others have no server here.
    EXPECT_EQ(c.Mp3BotFirstPage, "");
    EXPECT_EQ(c.AudioFindFirstPage, "");
    EXPECT_EQ(c.Mp3BoardBase, "http://dir:8040/mp3board/search?search=");
    EXPECT_EQ(c.Mp3BoardFirstPage, "http://dir:8040/mp3board/search?search=%1");
    EXPECT_EQ(c.ShopHost, "http://dir:8040");
    EXPECT_EQ(c.CheckLinkTimeOut, 60000);
    EXPECT_EQ(c.MinSizeToAdd, 30);
    EXPECT_TRUE(c.NeedStereo);
    EXPECT_EQ(c.MinBitrate, 128);
    EXPECT_EQ(c.MinFrequency, 44);
    EXPECT_TRUE(c.ProxyServer.isEmpty());
    // A start-up data line 6 that is no web address counts as none.
    EXPECT_EQ(TWebSearchConfig::Read(ini, "http://dir:8040", "-").Mp3BoardBase,
              "http://dir:8040/mp3board/search?search=");

    // The start-up data's engine address, stored hosts and the proxy.
    ini.WriteString("Options", "AudioFindHost", "http://finder.test/");
    ini.WriteString("Options", "UseProxy", "true");
    ini.WriteString("Options", "ProxyServer", "proxy.test");
    ini.WriteString("Options", "MinBitrate", "160");
    // The third argument gives the board base, from which the first page is built by appending
    // "%1".
    c = TWebSearchConfig::Read(ini, "http://dir:8040", "http://board.test/s?search=");
    EXPECT_EQ(c.AudioFindHost, "http://finder.test");
    EXPECT_EQ(c.Mp3BoardFirstPage, "http://board.test/s?search=%1");
    EXPECT_EQ(c.ProxyServer, "proxy.test");
    EXPECT_EQ(c.MinBitrate, 160);
    // An engine host set by the user keeps that engine's first page; a first page set wins.
    EXPECT_EQ(c.AudioFindFirstPage, "http://finder.test/search.html?query=%1&type=mp3");
    EXPECT_EQ(c.Mp3BotFirstPage, "");
    ini.WriteString("Options", "Mp3BotFirstPage", "http://bot.test/find?q=%1");
    // A first page stored as empty wins over the host's default and turns AudioFind off.
    ini.WriteString("Options", "AudioFindFirstPage", "");
    c = TWebSearchConfig::Read(ini, "http://dir:8040", QString());
    EXPECT_EQ(c.Mp3BotFirstPage, "http://bot.test/find?q=%1");
    EXPECT_EQ(c.AudioFindFirstPage, "");
}

// The result pages' base in the shipped start-up data, in the one the tool writes by default and
// the client's own when line 6 names none: all the catalogue of the directory server.
TEST(WebSearch, StartUpDataAndFallbackAgreeOnTheCataloguePages) {
    // A temp data folder so the tool's output and the ini stay out of the real data.
    TempDataFolder data;
    TIniFile ini(data.File("Quaver.ini"));
    const QString fallback =
        TWebSearchConfig::Read(ini, "http://127.0.0.1:8040/", QString()).Mp3BoardBase;
    EXPECT_EQ(fallback, "http://127.0.0.1:8040/mp3board/search?search=");
    // The shipped start-up data must name the same board base as the fallback.
    EXPECT_EQ(InitPages(FixturePath("../data/Quaver.dat"), nullptr).WebSearchBase, fallback);

    // The data tool is a Perl script; without perl only the first check runs.
    if (QStandardPaths::findExecutable("perl").isEmpty()) GTEST_SKIP() << "no perl";
    QProcess tool;
    tool.start("perl", {FixturePath("../tools/make-quaver-dat"), "-o", data.File("Quaver.dat"),
                        "http://127.0.0.1:8040"});
    ASSERT_TRUE(tool.waitForFinished(30000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().constData();
    // Data written by the tool for the same server must give the same base.
    EXPECT_EQ(InitPages(data.File("Quaver.dat"), nullptr).WebSearchBase, fallback);
}
