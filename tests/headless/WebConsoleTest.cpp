// The "Search the web too" choice through the console: web rows come as result lines of "The Web"
// and stop ends the engine requests.
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/PageServer.h"
#include "common/TestUtil.h"
#include "search/WebSearch.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// The printed lines that start with prefix.
QList<QByteArray> LinesStarting(const QList<QByteArray>& lines, const QByteArray& prefix) {
    // Keeps the matching lines in printed order; if none match, the list comes back empty.
    QList<QByteArray> out;
    for (const QByteArray& l : lines)
        if (l.startsWith(prefix)) out << l;
    return out;
}

class WebConsole : public ::testing::Test {
protected:
    // options is appended to the fixed ini before the core is created, so each test picks its
    // engines, proxy or shop.
    void Start(const QByteArray& options) {
        const QByteArray dat =
            EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"});
        data.Write("Quaver.dat", dat);
        data.Write("Quaver.ini", "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\n"
                                 "ConnectionType=6\r\nBaseDir=" +
                                     data.Path().toUtf8() + "\r\nFirstTime=0\r\nAcceptTerms=1\r\n" +
                                     options);
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        // Port 0 lets the system choose a free UDP port for the core's search.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        const quint16 port = probe.localPort();
        probe.close();
        core->Search().SetUdpPort(port);
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& l) { out << l; });
        core->Create();
        core->StopTimers();
        core->Start();
        ASSERT_TRUE(WaitForScans(*core));
        // Drops the start-up lines so that each test sees only its own output.
        out.clear();
    }

    TempDataFolder data;
    // Two servers on two loopback addresses: one serves the engines' result pages, the other the
    // songs those pages link to.
    PageServer engines{"127.0.0.1"};
    PageServer songs{"127.0.0.2"};
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    QList<QByteArray> out;
};

} // namespace

TEST_F(WebConsole, WebRowsAreResultLines) {
    QByteArray song(40000, '\0');
    // Only the first three bytes are set; the other bytes stay zero, and the row reports the full
    // 40000.
    song[0] = char(0xFF), song[1] = char(0xFB), song[2] = char(0x90);
    songs.pages["/board/help.mp3"] = song;
    // One result table: a header row in this colour, then a row whose link points at the song on
    // the other server.
    engines.pages["/board?search=help"] = "<table><tr><td bgcolor=\"#A40000\">Song</td></tr>\r\n"
                                          "<tr><td><a href=\"" +
                                          songs.Base() +
                                          "/board/help.mp3\">Help.mp3</a></td></tr>\r\n"
                                          "</table>\r\n";
    // All three engine hosts point at the one page server, and the board search URL ends where the
    // query goes.
    Start("SearchTheWeb=1\r\nMp3BotHost=" + engines.Base() + "\r\nAudioFindHost=" + engines.Base() +
          "\r\nMp3BoardBase=" + engines.Base() + "/board?search=\r\n");
    ASSERT_TRUE(core->Search().SearchTheWeb());
    console->HandleLine("search\thelp\t0\t0\t0\t25");
    // Other events (the unreachable directory's tell) may come between.
    ASSERT_TRUE(WaitUntil([&] { return !LinesStarting(out, "result\t").isEmpty(); }));
    // The row names The Web as user, gives the size the song server sent, and names board, the
    // folder in the link's path.
    EXPECT_EQ(LinesStarting(out, "result\t"),
              QList<QByteArray>{"result\t1\tThe Web\tHelp.mp3\t40000\t128\t44\tboard"});
    // Waits for the web search to finish so that no request outlives the test.
    EXPECT_TRUE(WaitUntil([&] { return !core->Search().WebSearch().Running(); }));
}

TEST_F(WebConsole, StopEndsTheEngineRequests) {
    engines.silent = true;
    Start("SearchTheWeb=1\r\nMp3BotHost=" + engines.Base() + "\r\nAudioFindHost=" + engines.Base() +
          "\r\nMp3BoardBase=" + engines.Base() + "/board?search=\r\n");
    console->HandleLine("search\thelp");
    // Each of the three engines has sent its request before stop is sent.
    ASSERT_TRUE(WaitUntil([&] { return engines.requests == 3; }));
    EXPECT_TRUE(core->Search().Searching());
    console->HandleLine("stop");
    // Checked right after stop without waiting, so stopping ends the engine requests at once.
    EXPECT_FALSE(core->Search().WebSearch().Running());
    EXPECT_FALSE(core->Search().Searching());
}

TEST_F(WebConsole, WebSearchIsOffUntilChosen) {
    Start("Mp3BoardBase=" + engines.Base() + "/board?search=\r\n");
    EXPECT_FALSE(core->Search().SearchTheWeb());
    console->HandleLine("search\thelp");
    // Leaves 200 ms for any request to go out; none does.
    SpinFor(200);
    EXPECT_EQ(engines.requests, 0);
    core->Search().SetSearchTheWeb(true);
    console->HandleLine("search\thelp");
    // Only the Mp3Board pages are stored as here; the other engines default elsewhere.
    EXPECT_TRUE(WaitUntil([&] { return engines.requests == 1; }));
}

TEST_F(WebConsole, WebSwitchesSearchTheWebAndSaysTheState) {
    Start("Mp3BoardBase=" + engines.Base() + "/board?search=\r\n");
    struct Step {
        QByteArray line;
        QList<QByteArray> answer;
        bool on; // the stored choice afterwards
    };
    // Only lowercase on and off switch the choice. A wrong word or case leaves it as it was, and
    // repeating off keeps it off.
    const Step steps[] = {
        {"web", {"web\toff"}, false},
        {"web\ton", {"web\ton"}, true},
        {"web", {"web\ton"}, true},
        {"web\tyes", {"error\tweb needs on or off"}, true},
        {"web\tON", {"error\tweb needs on or off"}, true},
        {"web\toff", {"web\toff"}, false},
        {"web\toff", {"web\toff"}, false},
        {"web\ton", {"web\ton"}, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line.constData());
        out.clear();
        console->HandleLine(s.line);
        // Each line gives exactly one answer line.
        EXPECT_EQ(out, s.answer);
        EXPECT_EQ(core->Search().SearchTheWeb(), s.on);
        // Stored at once, as the window's check box stores it.
        EXPECT_EQ(TIniFile(data.File("Quaver.ini")).ReadBool("Options", "SearchTheWeb", false),
                  s.on);
    }
    // The next search reads the engine too.
    console->HandleLine("search\thelp");
    EXPECT_TRUE(WaitUntil([&] { return engines.requests == 1; }));
}

TEST_F(WebConsole, BuyTellsTheShopAddressAndOpensNothing) {
    struct Case {
        QByteArray shopHost; // empty: not set
        QByteArray line;
        QByteArray answer;
    };
    const QByteArray tail = "&query_position=0&query_sortmethod=title&query_number=0"
                            "&query_offset=50&medium=2150";
    const QByteArray path = "/evenbetterbin/nph-cdcat08.cgi?query_mode1=title"
                            "&query_combination1=AND&query_input1=";
    // The shop host loses its trailing slash, the query is trimmed with inner spaces sent as plus
    // signs, and a slash in it is sent as %2F.
    const Case cases[] = {
        // The shop defaults to the directory server of Quaver.dat.
        {"", "buy\tgolden", "tell\thttp://127.0.0.1:9" + path + "golden" + tail},
        {"http://shop.test:81/", "buy\t rain drops ",
         "tell\thttp://shop.test:81" + path + "rain+drops" + tail},
        {"http://shop.test", "buy\tAC/DC", "tell\thttp://shop.test" + path + "AC%2FDC" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.constData());
        // The console was built on the core, so it goes first. Each case restarts the core so that
        // the new ShopHost is read.
        console.reset();
        core.reset();
        Start(c.shopHost.isEmpty() ? QByteArray() : "ShopHost=" + c.shopHost + "\r\n");
        console->HandleLine(c.line);
        EXPECT_EQ(out, QList<QByteArray>{c.answer});
    }
    out.clear();
    console->HandleLine("buy");
    // The error shows the expected form, with <TAB> standing for the tab.
    EXPECT_EQ(out, QList<QByteArray>{"error\ttoo few fields: buy<TAB>query"});
    SpinFor(100);
    // buy only prints the address; no engine was asked.
    EXPECT_EQ(engines.requests, 0);
}

// A web row is downloaded by its number like a peer's row, through the proxy its link check used
// (the engine and song hosts exist only behind it): the song arrives whole under the name the
// console's save answer gives, with the download events of a peer's song.
TEST_F(WebConsole, AWebRowIsDownloadedByItsNumberThroughTheProxy) {
    const QByteArray song = ReadFileBytes(FixturePath("transfer/fixtures/web-song.mp3"));
    ASSERT_EQ(song.size(), 48900);
    // The engines server plays the proxy, so its pages are keyed by full URLs, the form a proxy
    // receives.
    PageServer& proxy = engines;
    proxy.pages["http://songs.test/board/help.mp3"] = song;
    proxy.pages["http://engine.test/board?search=help"] =
        "<table><tr><td bgcolor=\"#A40000\">Song</td></tr>\r\n"
        "<tr><td><a href=\"http://songs.test/board/help.mp3\">Help.mp3</a></td></tr>\r\n"
        "</table>\r\n";
    // The engine and song hosts are names that only the proxy serves.
    Start("SearchTheWeb=1\r\nMp3BotHost=http://engine.test\r\nAudioFindHost=http://engine.test\r\n"
          "Mp3BoardBase=http://engine.test/board?search=\r\nUseProxy=True\r\n"
          "ProxyServer=127.0.0.1\r\nProxyPort=" +
          QByteArray::number(proxy.server.serverPort()) + "\r\n");
    console->HandleLine("search\thelp\t0\t0\t0\t25");
    ASSERT_TRUE(WaitUntil([&] { return !LinesStarting(out, "result\t").isEmpty(); }));
    EXPECT_EQ(LinesStarting(out, "result\t"),
              QList<QByteArray>{"result\t1\tThe Web\tHelp.mp3\t48900\t128\t44\tboard"});

    // Asks for row 1 of the shown search, which is the web row.
    console->HandleLine("download\t1");
    // Waits for either ending, so a failure shows up in the checks below rather than as a timeout.
    ASSERT_TRUE(WaitUntil([&] {
        return !LinesStarting(out, "download\tdone\t").isEmpty() ||
               !LinesStarting(out, "download\taborted\t").isEmpty();
    }));
    const QList<QByteArray> asked = LinesStarting(out, "ask\tSave As\t");
    ASSERT_EQ(asked.size(), 1);
    // The third field of the Save As line is the path the song is saved under.
    const QByteArray path = asked[0].split('\t').value(2);
    ASSERT_TRUE(path.endsWith("/Help.mp3")) << path.constData();
    QList<QByteArray> states;
    // Every download event names that path, and the states arrive in this order.
    for (const QByteArray& l : LinesStarting(out, "download\t")) {
        const QList<QByteArray> f = l.split('\t');
        EXPECT_EQ(f.value(2), path);
        states << f.value(1);
    }
    EXPECT_EQ(states, QList<QByteArray>({"connecting", "receiving", "done"}));
    // The song was checked: whole, at the rate the row listed.
    EXPECT_EQ(LinesStarting(out, "download\tdone\t").value(0),
              "download\tdone\t" + path + "\t100 %\tDone\tok");
    EXPECT_EQ(ReadFileBytes(QString::fromUtf8(path)), song);
    // No partial file is left beside the song.
    EXPECT_FALSE(QFileInfo::exists(QString::fromUtf8(path) + ".part"));

    // The Downloads list says the same.
    out.clear();
    console->HandleLine("downloads");
    // downloads repeats the done row and closes with its end line.
    EXPECT_EQ(out, QList<QByteArray>(
                       {"download\tdone\t" + path + "\t100 %\tDone\tok", "end\tdownloads"}));
}
