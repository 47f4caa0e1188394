/*
 * Drives the console's search commands against a started core, using a local UDP socket that plays
 * a peer to send answers and private messages to the core's search port. SearchConsole's SetUp
 * writes the data folder, picks a free port for the search, starts the core, waits for its scans
 * and gives the search one online user. Each test then calls Send, which returns only the lines
 * that one command printed, and Datagram, which delivers a peer's datagram. Lines the core prints
 * on its own also land in out, so tests that wait for results find them with LinesStarting rather
 * than by position.
 */
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "directory/OnlineUsers.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"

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

class SearchConsole : public ::testing::Test {
protected:
    void SetUp() override {
        const QByteArray dat =
            EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"});
        data.Write("Quaver.dat", dat);
        data.Write("Quaver.ini",
                   "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\nConnectionType=6\r\n"
                   "BaseDir=" +
                       data.Path().toUtf8() + "\r\nFirstTime=0\r\nAcceptTerms=1\r\n");
        // Binding to port 0 lets the system choose an unused port, which is read and released so
        // the core's search can take it.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
        probe.close();
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        // Datagram later sends to this same port, so it is handed to the search before the core is
        // created and started.
        core->Search().SetUdpPort(port);
        // Every line the console prints is appended to out, including lines that no command asked
        // for.
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& l) { out << l; });
        core->Create();
        core->StopTimers();
        core->Start();
        ASSERT_TRUE(WaitForScans(*core));
        ASSERT_TRUE(users.AddUser("#bob##127.0.0.1#3#5#6001#7"));
        // From here on, searches take their users from users, so bob is the only peer a search can
        // ask.
        core->Search().SetSearchSources(nullptr, &users);
        out.clear(); // the start-up lines
    }
    QList<QByteArray> Send(const QByteArray& line) {
        // Counting before the call lets Send return just this command's lines: with 3 lines
        // already in out and 2 printed, out.mid(3) gives the last 2.
        const qsizetype before = out.size();
        console->HandleLine(line);
        return out.mid(before);
    }
    void Datagram(const QByteArray& bytes) {
        peer.writeDatagram(bytes, QHostAddress::LocalHost, port);
    }

    TempDataFolder data;
    quint16 port = 0;
    TOnlineUsers users;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    QList<QByteArray> out;
    QUdpSocket peer;
};

TEST_F(SearchConsole, SearchResultsAndStop) {
    // Every front end hears that a new search, number 1, has begun.
    EXPECT_EQ(Send("search\tbeat\t128\t44\t4\t25"),
              QList<QByteArray>{"searchstate\t1\tsearching\t0\tbeat"});
    EXPECT_TRUE(core->Search().Searching());
    // Filters are given as values but kept as positions in the choice lists printed by the refusal
    // test: 128 kb/s is tenth in 0 20 24 32 48 56 64 98 112 128, so index 9, and 44 kHz is ninth
    // of the kHz list, so index 8.
    EXPECT_EQ(core->Search().MinBitrateIndex(), 9);
    EXPECT_EQ(core->Search().MinFrequencyIndex(), 8);
    EXPECT_EQ(core->Search().MinSpeedIndex(), 4);
    EXPECT_EQ(core->Search().MaxSearchResults(), 25);
    // Max results 25 is the first of 25 50 100 and the rest, so index 0 is written to the ini at
    // once.
    EXPECT_EQ(TIniFile(data.File("Quaver.ini"))
                  .ReadInteger("General_Options", "MaxSearchResultsIndex", -1),
              0);

    // The hit names the sharer and then a Windows path, a size, kb/s and Hz. The row keeps only
    // the file name and its parent folder Beatles, and shows 44100 Hz as 44.
    Datagram(Datagram::Build(Datagram::SearchHits,
                             "bob\rC:\\Mp3\\Beatles\\Help.mp3\t3000000\t128\t44100\tStereo\r"));
    // Other events (the unreachable directory's tell) may come between.
    const QByteArray row = "result\t1\tbob\tHelp.mp3\t3000000\t128\t44\tBeatles";
    ASSERT_TRUE(WaitUntil([&] { return out.contains(row); }));
    // One datagram gives exactly one row, even if other lines were printed while waiting.
    EXPECT_EQ(LinesStarting(out, "result\t").size(), 1);
    // results replays the stored rows and closes with an end line.
    EXPECT_EQ(Send("results"), (QList<QByteArray>{row, "end\tresults"}));

    // The fourth field has gone from 0 at the start to 1, counting the one row received.
    EXPECT_EQ(Send("stop"), QList<QByteArray>{"searchstate\t1\tstopped\t1\tbeat"});
    EXPECT_FALSE(core->Search().Searching());
    // A new search starts with no rows.
    Send("search\tother");
    // Rows belong to one search, so starting another leaves none.
    EXPECT_EQ(Send("results"), (QList<QByteArray>{"end\tresults"}));
    EXPECT_EQ(core->Search().MinBitrateIndex(), 9); // omitted filters keep the stored choices
}

TEST_F(SearchConsole, ARowNamedByAnOlderSearchIsNeverAnotherSong) {
    Send("search\trainbow");
    Datagram(Datagram::Build(Datagram::SearchHits,
                             "bob\rC:\\Mp3\\Rainbow Road.mp3\t3000000\t128\t44100\tStereo\r"));
    ASSERT_TRUE(WaitUntil([&] { return !LinesStarting(out, "result\t1\t").isEmpty(); }));
    // The console searches again before the page has heard of it; its row 1 is another song.
    Send("search\tgolden");
    Datagram(Datagram::Build(Datagram::SearchHits,
                             "bob\rC:\\Mp3\\Golden Rain.mp3\t3000000\t128\t44100\tStereo\r"));
    ASSERT_TRUE(WaitUntil([&] { return LinesStarting(out, "result\t1\t").size() == 2; }));

    // Number 1 still means the rainbow search. The request is refused and names the search now
    // shown, instead of fetching row 1 of golden.
    EXPECT_EQ(Send("getresult\t1\t1"),
              QList<QByteArray>{
                  "error\tsearch 1 is no longer shown (search 2 is): nothing was downloaded"});
    // Search 2 has only one row.
    EXPECT_EQ(Send("getresult\t2\t2"), QList<QByteArray>{"error\tno such result: 2"});
    // A number no search ever had is not mistaken for a replaced one.
    for (const char* id : {"x", "0", "-1", "3", "99999999999"})
        EXPECT_EQ(Send("getresult\t" + QByteArray(id) + "\t1"),
                  QList<QByteArray>{"error\tno such search: " + QByteArray(id) +
                                    ": nothing was downloaded"})
            << id;
    // Only search 2, row 1, with a save path, starts a download, and downloads lists it under that
    // path.
    const QString path = data.Path() + "golden.mp3";
    Send("getresult\t2\t1\t" + path.toUtf8());
    const QList<QByteArray> rows = LinesStarting(Send("downloads"), "download\t");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].contains(path.toUtf8()));
    // Fetching a row leaves the search running with its one row.
    EXPECT_EQ(Send("searchstate"), QList<QByteArray>{"searchstate\t2\tsearching\t1\tgolden"});
    Send("stop");
}

TEST_F(SearchConsole, SearchesTellWhenTheyEndAndWhyNothingCame) {
    // Nobody to ask: each search ends at once, with nothing.
    TOnlineUsers nobody;
    // With an empty user list, each search has nobody to ask.
    core->Search().SetSearchSources(nullptr, &nobody);
    const struct {
        QByteArray query;
        QByteArray ended;
    } steps[] = {
        {"a", "searchstate\t1\tnothing\t0\ta"},
        {"b", "searchstate\t2\tnothing\t0\tb"},
        // A third within seconds: peers may have dropped it, and the person is told so.
        {"c", "searchstate\t3\tratelimit\t0\tc"},
    };
    // Each search is awaited before the next, so a, b and c are numbered 1, 2 and 3, and c comes
    // within seconds of the first two.
    for (const auto& step : steps) {
        Send("search\t" + step.query);
        EXPECT_TRUE(WaitUntil([&] { return out.contains(step.ended); })) << step.ended.constData();
    }
    // Without arguments, searchstate repeats the last state of the search shown.
    EXPECT_EQ(Send("searchstate"), QList<QByteArray>{"searchstate\t3\tratelimit\t0\tc"});
    // A refused search keeps the rows and the number of the one shown.
    Send("search\t" + QByteArray(Datagram::MaxQueryBytes + 1, 'q'));
    EXPECT_EQ(Send("searchstate"), QList<QByteArray>{"searchstate\t3\tratelimit\t0\tc"});
}

TEST_F(SearchConsole, RefusedSearchesAndMessages) {
    const struct {
        QByteArray line;
        const char* error;
    } cases[] = {
        {"search\tbeat\t100", "error\tno such choice"},
        {"search\tbeat\t0\t45", "error\tno such choice"},
        {"search\tbeat\t0\t0\t10", "error\tno such choice"},
        {"search\tbeat\t0\t0\t0\t99", "error\tno such choice"},
        {"search\t" + QByteArray(Datagram::MaxQueryBytes + 1, 'q'), "error\tquery too long"},
        {"search", "error\ttoo few fields"},
    };
    // Each refusal prints exactly one line: 100 kb/s and 45 kHz are not on the lists, speed 10 is
    // past 0..9, 99 is not a results choice, and a bare search has no query field.
    for (const auto& c : cases) {
        const QList<QByteArray> printed = Send(c.line);
        ASSERT_EQ(printed.size(), 1) << c.line.left(40).constData();
        EXPECT_TRUE(printed[0].startsWith(c.error)) << printed[0].constData();
    }
    EXPECT_FALSE(core->Search().Searching());
    // The refusals name every choice there is, and the longest query.
    EXPECT_EQ(Send("search\tbeat\t100"),
              QList<QByteArray>{"error\tno such choice: min kb/s 0 20 24 32 48 56 64 98 112 128 "
                                "160 192 256, min kHz 0 8 11 12 16 22 24 32 44 48, min speed "
                                "index 0..9, max results 25 50 100 150 200 250 500"});
    EXPECT_EQ(Send("search\t" + QByteArray(Datagram::MaxQueryBytes + 1, 'q')),
              QList<QByteArray>{"error\tquery too long: at most 1019 bytes"});

    // Only the first bar splits the sender from the text. The later bar stays in the text, and CR
    // LF are printed as \r\n escapes so the message stays on one line.
    Datagram(Datagram::Build(Datagram::PrivateMessage, "Anna|hello|world\r\nbye"));
    ASSERT_TRUE(WaitUntil([&] { return !LinesStarting(out, "message\t").isEmpty(); }));
    EXPECT_EQ(LinesStarting(out, "message\t"),
              QList<QByteArray>{"message\tAnna\thello|world\\r\\nbye"});
}

} // namespace
