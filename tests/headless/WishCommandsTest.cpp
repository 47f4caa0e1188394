// The console's wishlist: wish add / remove / set, wishes, and the wishhit event from a hit
// batch that arrives on the search port.
#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "search/Datagram.h"
#include "search/UdpTestTools.h"
#include "search/WishlistService.h"

#include <gtest/gtest.h>

namespace {

class WishConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // Both data files are written before core->Create(), which reads them when the core
        // starts.
        const QByteArray dat =
            EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"});
        data.Write("Quaver.dat", dat);
        // MinBitrate=9 is the stored choice a wish takes when it leaves out its kb/s. Index 9 of
        // the kb/s choices the refusals list (0 20 24 32 48 56 64 98 112 128 ...) is 128, the
        // value in the first wish line.
        data.Write("Quaver.ini",
                   "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\nConnectionType=6\r\n"
                   "BaseDir=" +
                       data.Path().toUtf8() +
                       "\r\nFirstTime=0\r\nAcceptTerms=1\r\n[General_Options]\r\nMinBitrate=9\r\n");
        address = ProcessLoopbackAddress();
        // The test cannot send datagrams unless a port was found for the loopback address.
        port = SharedUdpPort({address});
        ASSERT_NE(port, 0);
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        core->SetBindOption(address);
        core->Search().SetUdpPort(port);
        // The console is made before Create, so start-up lines also reach out; they are cleared
        // once the core is ready.
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& l) { out << l; });
        core->Create();
        // Timers are stopped right after Create and again after the start-up scans, so only
        // console commands produce output.
        core->StopTimers();
        core->Start();
        ASSERT_TRUE(WaitForScans(*core));
        core->StopTimers();
        // bob is made an online user at the same address the UdpPeer later sends from.
        ASSERT_TRUE(
            core->Directory().OnlineUsers().AddUser("#bob##" + address.toLatin1() + "#3#5#6001#7"));
        out.clear(); // the start-up lines
    }
    // Returns only the lines this one command appended to out, by slicing from the size out had
    // before.
    QList<QByteArray> Send(const QByteArray& line) {
        const qsizetype before = out.size();
        console->HandleLine(line);
        return out.mid(before);
    }

    TempDataFolder data;
    QString address;
    quint16 port = 0;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    QList<QByteArray> out;
};

TEST_F(WishConsole, WishesAreAddedListedSwitchedAndRemoved) {
    // Filters left out take the stored choices (128 kb/s here), as search does.
    EXPECT_EQ(Send("wish\tadd\train\tmanual"),
              QList<QByteArray>{"wish\t1\train\t128\t0\t0\tmanual"});
    core->Wishlist().StopTimers();
    // The fields after the query are min kb/s, min kHz and min speed index, then auto or manual.
    EXPECT_EQ(Send("wish\tadd\tsun\t0\t44\t6\tauto"),
              QList<QByteArray>{"wish\t2\tsun\t0\t44\t6\tauto"});
    EXPECT_EQ(Send("wishes"), (QList<QByteArray>{"wish\t1\train\t128\t0\t0\tmanual",
                                                 "wish\t2\tsun\t0\t44\t6\tauto", "end\twishes"}));
    // set changes only the mode: the wish keeps its number and its filters.
    EXPECT_EQ(Send("wish\tset\t2\tmanual"), QList<QByteArray>{"wish\t2\tsun\t0\t44\t6\tmanual"});

    // Each refusal must print exactly one line. startsWith is used because an answer may go on
    // after the shown text.
    const struct {
        QByteArray line;
        QByteArray answer;
    } refusals[] = {
        {"wish\tadd\train\tmanual", "error\tthis wish is on the list already"},
        {"wish\tadd\tx\tsometimes", "error\twish needs auto or manual"},
        {"wish\tadd\tx\t100\t0\t0\tauto", "error\tno such choice: min kb/s 0 20 24 32 48 56 64 "
                                          "98 112 128 160 192 256, min kHz 0 8 11 12 16 22 24 32 "
                                          "44 48, min speed index 0..9"},
        {"wish\tadd\tx\t0\tauto", "error\twrong number of fields"},
        {"wish\tadd\t \tauto", "error\twish needs a query"},
        {"wish\tadd\ta\\tb\tauto", "error\ta wish may not hold tabs or line breaks"},
        {"wish\tadd\t" + QByteArray(Datagram::MaxQueryBytes + 1, 'q') + "\tauto",
         "error\tquery too long: at most 1019 bytes"},
        {"wish\tremove\t3", "error\tno such wish: 3"},
        {"wish\tset\t1\ton", "error\twish needs auto or manual"},
        {"wish\tdrop\t1", "error\twish needs add, remove or set"},
        {"wish\tadd", "error\ttoo few fields"},
    };
    for (const auto& r : refusals) {
        const QList<QByteArray> printed = Send(r.line);
        ASSERT_EQ(printed.size(), 1) << r.line.left(40).constData();
        EXPECT_TRUE(printed[0].startsWith(r.answer)) << printed[0].constData();
    }
    // Wishes 3 to 20 are added, which brings the list from 2 to 20 wishes, the limit the next add
    // reports.
    for (int i = 3; i <= 20; ++i)
        ASSERT_EQ(Send("wish\tadd\tw" + QByteArray::number(i) + "\tmanual").size(), 1);
    EXPECT_EQ(Send("wish\tadd\tone more\tmanual"),
              QList<QByteArray>{"error\tthe wishlist is full: at most 20 wishes"});

    // A removal prints nothing. The wishes are renumbered, so sun moves from 2 to 1.
    EXPECT_TRUE(Send("wish\tremove\t1").isEmpty());
    const QList<QByteArray> listed = Send("wishes");
    // 19 wishes plus the "end\twishes" line.
    ASSERT_EQ(listed.size(), 20);
    EXPECT_EQ(listed[0], "wish\t1\tsun\t0\t44\t6\tmanual");
    // Stored as they stand.
    EXPECT_EQ(TIniFile(data.File("Quaver.ini")).ReadString("Wishlist", "1", ""),
              "sun\t0\t44\t6\tmanual");
    core->Wishlist().StopTimers();
}

TEST_F(WishConsole, AHitOfAWishIsAWishhitAndNoSearchResult) {
    ASSERT_EQ(Send("wish\tadd\tbeat\t0\t0\t0\tmanual").size(), 1);
    core->Wishlist().StopTimers();
    // A search for "other" is running, so the batch's second line has a search to belong to.
    Send("search\tother");
    UdpPeer bob(address, 0);
    // The batch is the sender's name, then one line per file: path, bytes, kb/s, Hz and mode. Only
    // the first file matches the wish "beat".
    bob.SendTo(address, port,
               Datagram::Build(Datagram::SearchHits,
                               "bob\rC:\\Mp3\\Beatles\\Beat It.mp3\t3000000\t128\t44100\tStereo\r"
                               "C:\\Mp3\\Other\\Other.mp3\t1000\t128\t44100\tStereo\r"));
    // The wishhit line keeps only the file name, not its folder, and gives 44100 Hz as 44.
    const QByteArray hit = "wishhit\t1\tbob\tBeat It.mp3\t3000000\t128\t44";
    ASSERT_TRUE(WaitUntil([&] { return out.contains(hit); }));
    ASSERT_TRUE(
        WaitUntil([&] { return out.contains("result\t1\tbob\tOther.mp3\t1000\t128\t44\tOther"); }));
    // The wish's line is no result of the running search.
    EXPECT_EQ(Send("results"), (QList<QByteArray>{"result\t1\tbob\tOther.mp3\t1000\t128\t44\tOther",
                                                  "end\tresults"}));
    // The hit is printed once, not again when "results" runs.
    EXPECT_EQ(out.count(hit), 1);
    Send("stop");

    // Downloaded by hand, named by the number the listing gives it.
    EXPECT_EQ(Send("wishhits"), (QList<QByteArray>{"hit\t1\t1\tbob\tBeat It.mp3\t3000000\t128\t44",
                                                   "end\twishhits"}));
    EXPECT_EQ(Send("wishget\t2"), QList<QByteArray>{"error\tno such wish hit: 2"});
    const QString path = data.Path() + "beat.mp3";
    Send("wishget\t1\t" + path.toUtf8());
    const QList<QByteArray> rows = Send("downloads");
    // One row for the download plus one more line, and the first row names the chosen path.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(rows[0].contains(path.toUtf8())) << rows[0].constData();
    // Its wish removed, the hit has gone and its number names nothing, never a later hit.
    Send("wish\tremove\t1");
    // After its wish is removed, the list holds only its end line.
    EXPECT_EQ(Send("wishhits"), QList<QByteArray>{"end\twishhits"});
    EXPECT_EQ(Send("wishget\t1"), QList<QByteArray>{"error\tno such wish hit: 1"});
}

} // namespace
