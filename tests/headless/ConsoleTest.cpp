#include "headless/Console.h"

#include "app/AppCore.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "headless/ConsoleUserInterface.h"
#include "headless/StdinReader.h"

#include <QDateTime>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUdpSocket>
#include <algorithm>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

namespace {

// The directory named here is a closed port: no test may reach a server it did not start (a
// demo on the default address would answer the version check).
QByteArray QuaverDat() {
    QByteArray out;
    const QByteArray lines[] = {"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"};
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}

// A console over a core on a fresh data folder, its output collected line by line.
class ConsoleRun {
public:
    // prepare runs on the data folder before the core is made.
    explicit ConsoleRun(const QByteArray& ini = QByteArray(),
                        const std::function<void(const TempDataFolder&)>& prepare = {}) {
        data.Write("Quaver.dat", QuaverDat());
        data.Write("Language/English.txt", "48.Please enter a nick name.\r\n\r\n");
        if (!ini.isNull()) data.Write("Quaver.ini", ini);
        if (prepare) prepare(data);
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        // An address of this process's own: the search port there is free whatever else runs.
        core->SetBindOption(ProcessLoopbackAddress());
        console = std::make_unique<TConsole>(*core, [this](const QByteArray& l) { out << l; });
        QObject::connect(core.get(), &AppCore::QuitRequested, core.get(),
                         [this](int code) { exitCodes << code; });
        core->Create();
        core->StopTimers();
        core->Start();
        WaitForScan();
    }
    // Sends one line and returns what it printed, up to the end of a scan it started.
    QList<QByteArray> Send(const QByteArray& line) {
        const qsizetype before = out.size();
        console->HandleLine(line);
        WaitForScan();
        return out.mid(before);
    }
    // The scan runs on a worker thread; its end is told from the event loop.
    void WaitForScan() { WaitForScans(*core); }
    QString Ini(const QString& section, const QString& key) const {
        return TIniFile(data.File("Quaver.ini")).ReadString(section, key, "<absent>");
    }

    TempDataFolder data;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    QList<QByteArray> out;
    QList<int> exitCodes;
};

QByteArray Port(const AppCore& core) {
    return QByteArray::number(core.UploadPort());
}

} // namespace

TEST(ConsoleFields, EscapesTabLineEndsAndBackslash) {
    struct Case {
        QString field;
        QByteArray wire;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\tb", "a\\tb"},
        {"one\r\ntwo", "one\\r\\ntwo"},
        {"C:\\Mp3\\", "C:\\\\Mp3\\\\"},
        {"\\t is not a tab", "\\\\t is not a tab"},
        {QString::fromUtf8("K\xc3\xb6ln"), "K\xc3\xb6ln"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TConsole::EscapeField(c.field), c.wire);
        EXPECT_EQ(TConsole::UnescapeField(c.wire), c.field);
    }
    EXPECT_EQ(TConsole::JoinFields({"msg", "bob", "hi\tthere"}), "msg\tbob\thi\\tthere");
    EXPECT_EQ(TConsole::SplitFields("say\t/msg bob hi\\nyo"),
              QStringList({"say", "/msg bob hi\nyo"}));
    // An unknown escape stays as typed, and so does a backslash at the end.
    EXPECT_EQ(TConsole::UnescapeField("c:\\music\\"), "c:\\music\\");
}

TEST(ConsoleFields, EveryOtherControlByteIsWrittenInHex) {
    struct Case {
        QByteArray text; // as a peer sent it
        QByteArray wire;
    };
    const Case cases[] = {
        {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
        {QByteArray("a\0b", 3), "a\\x00b"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0B\\x0C\\x1F"},
        {"del\x7f", "del\\x7F"},
        // The escapes of the grammar stay as they were; printable and UTF-8 bytes pass.
        {"t\tr\rn\n\\ ~", "t\\tr\\rn\\n\\\\ ~"},
        {"K\xc3\xb6ln", "K\xc3\xb6ln"},
    };
    for (const Case& c : cases) {
        const QByteArray line = TConsole::JoinFields({"message", "bob", QString::fromUtf8(c.text)});
        EXPECT_EQ(line, "message\tbob\t" + c.wire) << c.text.toHex().constData();
        for (char b : line)
            EXPECT_TRUE(uchar(b) >= 0x20 && uchar(b) != 0x7F || b == '\t') << line.constData();
    }
}

// The C1 controls (U+0080..U+009F) start terminal sequences of their own (0x9B CSI, 0x9D OSC):
// whether a peer sends them as UTF-8 or as bytes of its code page, they are written like C0.
TEST(ConsoleFields, C1ControlsAreWrittenInHexToo) {
    struct Case {
        QByteArray text; // as a peer sent it
        QByteArray wire;
    };
    const Case cases[] = {
        {"\xc2\x9d"
         "0;owned\xc2\x9c",
         "\\x9D0;owned\\x9C"},
        {"\xc2\x80|\xc2\x9f", "\\x80|\\x9F"},
        {"\x1b\xc2\x9b"
         "2J",
         "\\x1B\\x9B2J"},
        // Not UTF-8: the code page's undefined bytes become C1 code points.
        {"a\x9d"
         "b\x81",
         "a\\x9Db\\x81"},
        // Neighbours that are text stay text: no-break space, copyright, the euro sign.
        {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
        {"5\x80", "5\xe2\x82\xac"},
        {"\\x9D", "\\\\x9D"},
    };
    for (const Case& c : cases) {
        const QByteArray line = TConsole::JoinFields({"message", "bob", DecodeFileText(c.text)});
        EXPECT_EQ(line, "message\tbob\t" + c.wire) << c.text.toHex().constData();
        const QString back = QString::fromUtf8(line);
        for (QChar ch : back)
            EXPECT_FALSE(ch.unicode() >= 0x80 && ch.unicode() <= 0x9F) << line.constData();
    }
}

TEST(ConsoleSession, FirstStartAsksForLoginThenIsReady) {
    ConsoleRun run;
    const QByteArray port = Port(*run.core);
    EXPECT_EQ(run.out, QList<QByteArray>({"needlogin", "ready\t" + port + "\t3593"}));
    EXPECT_EQ(run.Send("status"), QList<QByteArray>({"status\t\t0\t0\t0\t" + port + "\t3593"}));
}

// A folder or a pipe in the settings file's place: the start ends (a pipe is never opened), the
// user is told once, and it is left as it is.
TEST(ConsoleSession, ASettingsFileThatIsNoFileIsToldAndLeftAsItIs) {
    for (const bool pipe : {false, true}) {
        ConsoleRun run(QByteArray(), [pipe](const TempDataFolder& data) {
            const QByteArray path = QFile::encodeName(data.File("Quaver.ini"));
            if (pipe)
                ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
            else
                ASSERT_TRUE(QDir().mkpath(data.File("Quaver.ini")));
        });
        const auto told = [&run] {
            return std::count_if(run.out.begin(), run.out.end(), [](const QByteArray& l) {
                return l.startsWith("tell\t") && l.contains("Quaver.ini");
            });
        };
        EXPECT_EQ(told(), 1) << run.out.join('\n').constData();
        EXPECT_TRUE(run.out.contains("ready\t" + Port(*run.core) + "\t3593"));
        // A setting changed now cannot be kept either; that was said already.
        run.core->Settings().WriteInteger("Options", "Width", 700);
        SpinFor(20);
        EXPECT_EQ(told(), 1);
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(run.data.File("Quaver.ini")).constData(), &st), 0);
        EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << pipe;
    }
}

// A write killed before its rename leaves a temporary file beside the settings; the next start
// removes it and keeps every other file.
TEST(ConsoleSession, StartRemovesLeftoverTemporarySettingsFiles) {
    ConsoleRun run("[Options]\nWidth=700\n", [](const TempDataFolder& data) {
        const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-60);
        for (const char* name : {"Quaver.ini.XqbRtZ", "Quaver.ini.bad", "Quaver.ini.notes"}) {
            QFile f(data.Write(name, "[Options]\nWidth=1"));
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
    });
    EXPECT_FALSE(QFileInfo::exists(run.data.File("Quaver.ini.XqbRtZ")));
    EXPECT_TRUE(QFileInfo::exists(run.data.File("Quaver.ini.bad")));
    EXPECT_TRUE(QFileInfo::exists(run.data.File("Quaver.ini.notes")));
    EXPECT_EQ(run.Ini("Options", "Width"), "700");
}

TEST(ConsoleSession, StoredLoginGoesOnlineWithoutNeedlogin) {
    ConsoleRun run("[Options]\nNickName=ann\nNickNamePwd=pw\nConnectionType=6\nBaseDir=/m\n");
    // The shared folder (missing here) is scanned before the client is ready; going online also
    // starts the chat, whose lines are events of their own, and the login's outcome (no
    // directory answers here) may be told at any moment.
    run.out.removeIf([](const QByteArray& l) {
        return l.startsWith("chat\t") || l.startsWith("channel\t") || l.startsWith("tell\t") ||
               l.startsWith("online\t");
    });
    EXPECT_EQ(run.out, QList<QByteArray>({"scan\t0\t0", "ready\t" + Port(*run.core) + "\t3593"}));
    EXPECT_EQ(run.Send("status\r"),
              QList<QByteArray>({"status\tann\t0\t0\t0\t" + Port(*run.core) + "\t3593"}));
}

TEST(ConsoleSession, MessageToNobodyOnlineIsAnErrorAndBeforeLoginNeedsLogin) {
    ConsoleRun fresh;
    EXPECT_EQ(fresh.Send("msg\tbob\thi"), QList<QByteArray>{"needlogin"});
    ConsoleRun run("[Options]\nNickName=ann\nNickNamePwd=pw\nConnectionType=6\nBaseDir=/m\n");
    EXPECT_EQ(run.Send("msg\tbob\thi"), QList<QByteArray>{"error\tno such user: bob"});
}

TEST(ConsoleSession, AMeasuredRoundTripIsAPingLinePerUserAtTheAddress) {
    ConsoleRun run("[Options]\nAllowPing=1\n");
    // Two records behind one address share one echo; the user who did not answer shows nothing.
    run.core->Ping().SetEchoFunction([](const QByteArray& address, int) {
        EchoResult r;
        if (address == "10.0.0.1")
            r = {EchoStatus::Reply, 42, 42000};
        else if (address == "10.0.0.3")
            r = {EchoStatus::Reply, 0, 310}; // within the millisecond: an answer all the same
        else
            r.Status = EchoStatus::TimedOut;
        return r;
    });
    for (const QByteArray& l : {"#bob##10.0.0.1#1#1#6001#7", "#eve##10.0.0.1#1#1#6002#7",
                                "#kim##10.0.0.2#1#1#6003#7", "#zoe##10.0.0.3#1#1#6004#7"})
        ASSERT_TRUE(run.core->Directory().OnlineUsers().AddUser(l));
    run.core->Directory().UpdateOnlineUsers();
    run.out.clear();
    run.core->Ping().QueuePings();
    ASSERT_TRUE(WaitUntil([&] {
        run.core->Ping().PingTick();
        return run.core->Ping().Exchange().QueueCount() == 0 &&
               run.core->Ping().Exchange().Running() == 0 &&
               run.core->Ping().Exchange().ResultCount() == 0;
    }));
    // The echoes run side by side, so the addresses may come back in either order.
    QList<QByteArray> lines = run.out;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, QList<QByteArray>({"ping\tbob\t42", "ping\teve\t42", "ping\tzoe\t0"}));
    // The list of users says the same: 0 ms for zoe, nothing for kim who did not answer.
    EXPECT_EQ(run.Send("users"),
              QList<QByteArray>({"user\tbob\t10.0.0.1\t6001\t1\t1\tDSL\t42",
                                 "user\teve\t10.0.0.1\t6002\t1\t1\tDSL\t42",
                                 "user\tkim\t10.0.0.2\t6003\t1\t1\tDSL\t",
                                 "user\tzoe\t10.0.0.3\t6004\t1\t1\tDSL\t0", "end\tusers"}));
}

TEST(ConsoleSession, DamagedSettingsAreToldAndTheirGoodKeysKept) {
    const QByteArray login =
        "[Options]\r\nNickName=ann\r\nNickNamePwd=pw\r\nConnectionType=6\r\nBaseDir=/m/\r\n"
        "[General]\r\nFirstTime=0\r\nAcceptTerms=1\r\n";
    struct Case {
        const char* name;
        QByteArray ini;
        qint64 resizeTo; // a sparse tail of zeros, 0 for none
        bool loginKept;
    };
    const QList<Case> cases = {
        {"one garbage line", login + "\x01\x02garbage\x7f\r\n", 0, true},
        {"all garbage", QByteArray("\x01\x02\x03\xff\x00\x10 x\r\n\x05"), 0, false},
        {"over 16 MB", login, 17LL * 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        TempDataFolder data;
        data.Write("Quaver.dat", QuaverDat());
        const QString path = data.Write("Quaver.ini", c.ini);
        if (c.resizeTo > 0) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.resize(c.resizeTo));
        }
        const QByteArray original = c.resizeTo > 0 ? QByteArray() : c.ini;
        AppCore core;
        core.SetBindOption(ProcessLoopbackAddress());
        NeverAskToTellAFriend(core);
        QList<QByteArray> out;
        TConsole console(core, [&out](const QByteArray& l) { out << l; });
        core.Create();
        core.StopTimers();
        core.Start();
        ASSERT_FALSE(out.isEmpty()) << c.name;
        // Told first, with where the file went.
        EXPECT_TRUE(out[0].startsWith("tell\tThe settings file could not be read whole"))
            << c.name << ": " << out[0].constData();
        EXPECT_TRUE(out[0].contains(QFile::encodeName(path) + ".bad")) << c.name;
        if (c.resizeTo > 0)
            EXPECT_EQ(QFileInfo(path + ".bad").size(), c.resizeTo) << c.name;
        else
            EXPECT_EQ(ReadFileBytes(path + ".bad"), original) << c.name;
        const TIniFile ini(path);
        if (c.loginKept) {
            EXPECT_FALSE(out.contains("needlogin")) << c.name;
            EXPECT_EQ(ini.ReadString("Options", "NickName", ""), "ann") << c.name;
            EXPECT_EQ(ini.ReadString("Options", "NickNamePwd", ""), "pw") << c.name;
            EXPECT_EQ(ini.ReadString("Options", "BaseDir", ""), "/m/") << c.name;
        } else {
            // Nothing readable: the login is asked for, and no made-up password is stored
            // while the copy may hold the real one.
            EXPECT_TRUE(out.contains("needlogin")) << c.name;
            EXPECT_TRUE(out[0].contains("enter them again")) << c.name;
            EXPECT_EQ(ini.ReadString("Options", "NickNamePwd", "<absent>"), "<absent>") << c.name;
        }
    }
}

TEST(ConsoleSession, ATakenSearchPortIsToldAndNotReported) {
    TempDataFolder data;
    data.Write("Quaver.dat", QuaverDat());
    // Another program holds the port, without sharing it.
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
    const int taken = holder.localPort();
    AppCore core;
    core.Search().SetUdpPort(taken);
    QList<QByteArray> out;
    TConsole console(core, [&out](const QByteArray& l) { out << l; });
    core.Create();
    core.StopTimers();
    core.Start();
    const QByteArray port = Port(core);
    ASSERT_EQ(out.size(), 3) << out.join('|').constData();
    EXPECT_TRUE(out[0].startsWith("tell\tThe search port " + QByteArray::number(taken) +
                                  " could not be opened"))
        << out[0].constData();
    EXPECT_EQ(out.mid(1), QList<QByteArray>({"needlogin", "ready\t" + port + "\t0"}));
    out.clear();
    console.HandleLine("status");
    EXPECT_EQ(out, QList<QByteArray>({"status\t\t0\t0\t0\t" + port + "\t0"}));
    EXPECT_EQ(core.Search().ListeningUdpPort(), 0);
}

TEST(ConsoleSession, BadLinesAreAnsweredWithAnErrorAndChangeNothing) {
    ConsoleRun run;
    const QByteArray before = ReadFileBytes(run.data.File("Quaver.ini"));
    struct Case {
        QByteArray line;
        QByteArray answerStart; // empty: no answer at all
    };
    const Case cases[] = {
        {"bogus", "error\tunknown command: bogus"},
        {"STATUS", "error\tunknown command: STATUS"},
        {"login\tann\tpw\t3", "error\ttoo few fields: login"},
        {"login", "error\ttoo few fields: login"},
        {"", ""},
        {"\r", ""},
    };
    for (const Case& c : cases) {
        const QList<QByteArray> answer = run.Send(c.line);
        if (c.answerStart.isEmpty()) {
            EXPECT_TRUE(answer.isEmpty()) << c.line.constData();
            continue;
        }
        ASSERT_EQ(answer.size(), 1) << c.line.constData();
        EXPECT_TRUE(answer[0].startsWith(c.answerStart)) << answer[0].constData();
    }
    EXPECT_EQ(ReadFileBytes(run.data.File("Quaver.ini")), before);
}

static QList<QByteArray> LinesStarting(const QList<QByteArray>& lines, const QByteArray& prefix) {
    QList<QByteArray> out;
    for (const QByteArray& l : lines)
        if (l.startsWith(prefix)) out << l;
    return out;
}

TEST(ConsoleSession, SettingsAreListedAndChangedAllOrNothing) {
    ConsoleRun run;
    TempFolder music, saves;
    const QString shared = QDir::cleanPath(music.Path());
    const QString saveDir = QDir::cleanPath(saves.Path());
    const QByteArray before = ReadFileBytes(run.data.File("Quaver.ini"));
    // Each refusal names what is wrong and changes nothing, not even the good values beside it.
    const struct {
        QByteArray line;
        QByteArray error;
    } refused[] = {
        {"set\tdownlimit\t50\tsavedir\t/no/such/folder", "error\tno such folder: /no/such/folder"},
        {"set\tnick\tann\tpassword\tpw\tconnection\t6\tsharedfolder\t/no/such/folder",
         "error\tThe shared folder cannot be used: The folder /no/such/folder does not exist."},
        {"set\tuplimit\t50\tdownloads\t11",
         "error\tdownloads needs a number of slots from 1 to 10"},
        {"set\tconnection\tcable", "error\tconnection needs a connection type code from 0 to 9"},
        {"set\tping\tyes", "error\tping needs 0 or 1"},
        {"set\tcolour\tred", "error\tno such setting: colour"},
        {"set\tdownlimit", "error\ttoo few fields"},
        {"set\tdownlimit\t1\tuplimit", "error\tset needs pairs of name and value"},
    };
    for (const auto& r : refused) {
        const QList<QByteArray> answer = run.Send(r.line);
        ASSERT_EQ(answer.size(), 1) << r.line.constData();
        EXPECT_TRUE(answer[0].startsWith(r.error)) << answer[0].constData();
    }
    EXPECT_EQ(ReadFileBytes(run.data.File("Quaver.ini")), before);

    const QList<QByteArray> done =
        run.Send("set\tnick\tann\tpassword\tpw\tconnection\t6\tsharedfolder\t" + shared.toUtf8() +
                 "\tsavedir\t" + saveDir.toUtf8() +
                 "\tdownloads\t4\tuploads\t2\tdownlimit\t64\tuplimit\t32\tping\t1"
                 "\tportmapping\t0\tnotices\t0");
    const QList<QByteArray> settings = LinesStarting(done, "setting\t");
    EXPECT_EQ(settings, (QList<QByteArray>{
                            "setting\tnick\tann", "setting\tconnection\t6",
                            "setting\tsharedfolder\t" + shared.toUtf8() + "/",
                            "setting\tsavedir\t" + saveDir.toUtf8() + "/", "setting\tdownloads\t4",
                            "setting\tuploads\t2", "setting\tdownlimit\t64", "setting\tuplimit\t32",
                            "setting\tping\t1", "setting\tportmapping\t0", "setting\tnotices\t0"}));
    EXPECT_EQ(run.Ini("Options", "NickNamePwd"), "pw");
    EXPECT_EQ(run.Ini("Options", "PortMapping"), "0");
    EXPECT_EQ(run.Ini("Options", "TrayNotices"), "False");
    EXPECT_EQ(run.core->Transfers().Speeds().DownloadKBps, 64);
    // The password is never listed.
    EXPECT_EQ(LinesStarting(run.Send("settings"), "setting\t"), settings);
}

TEST(ConsoleSession, LoginValidatesLikeTheDialogAndStoresOnSuccess) {
    ConsoleRun run;
    EXPECT_EQ(run.Send("login\t\tpw\t3\t/m"),
              QList<QByteArray>({"tell\tPlease enter a nick name."}));
    const QList<QByteArray> refused = run.Send("login\tan#n\tpw\t3\t/m");
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].startsWith("tell\tThe nick name may not contain"))
        << refused[0].constData();
    // A connection type that is no code counts as none chosen.
    ASSERT_EQ(run.Send("login\tann\tpw\tcable\t/m").size(), 1);
    EXPECT_EQ(run.Ini("Options", "NickName"), "<absent>");

    // A shared folder that does not exist is refused before anything is stored.
    EXPECT_EQ(run.Send("login\tann\tpw\t6\t/no/such/folder"),
              QList<QByteArray>({"tell\tThe shared folder cannot be used: The folder "
                                 "/no/such/folder does not exist. Please choose a folder that "
                                 "exists."}));
    EXPECT_EQ(run.Ini("Options", "NickName"), "<absent>");
    EXPECT_EQ(run.Ini("Options", "BaseDir"), "<absent>");

    // A new shared folder is announced, then scanned.
    TempFolder music;
    const QByteArray folder = QDir::cleanPath(music.Path()).toUtf8();
    EXPECT_EQ(run.Send("login\tann\tpw\t6\t" + folder),
              QList<QByteArray>({"tell\tQuaver will now scan the shared folder for MP3 files and "
                                 "build a database. This may take several minutes. Please be "
                                 "patient.",
                                 "scan\t0\t0"}));
    EXPECT_EQ(run.Ini("Options", "NickName"), "ann");
    EXPECT_EQ(run.Ini("Options", "ConnectionType"), "6");
    EXPECT_EQ(run.Ini("Options", "BaseDir"), QString::fromUtf8(folder + "/"));
    EXPECT_EQ(run.Send("status")[0], "status\tann\t0\t0\t0\t" + Port(*run.core) + "\t3593");
}

TEST(ConsoleSession, QuitSavesEmptiesTempAndIgnoresWhatFollows) {
    ConsoleRun run;
    run.data.Write("temp/reply", "x");
    EXPECT_TRUE(run.Send("quit").isEmpty());
    EXPECT_EQ(run.exitCodes, QList<int>({0}));
    EXPECT_FALSE(QFileInfo::exists(run.data.File("temp/reply")));
    EXPECT_EQ(run.Ini("General_Options", "MinBitrate"), "0");
    EXPECT_TRUE(run.Send("status").isEmpty());
    run.console->HandleEndOfInput();
    EXPECT_EQ(run.exitCodes, QList<int>({0}));
}

TEST(ConsoleSession, EndOfInputIsQuit) {
    ConsoleRun run;
    run.console->HandleEndOfInput();
    EXPECT_EQ(run.exitCodes, QList<int>({0}));
    EXPECT_TRUE(run.core->Exiting());
}

TEST(ConsoleSession, FirstRunDialogsAreAcceptedAndSaidSo) {
    ConsoleRun run;
    run.out.clear();
    run.core->FirstStart().AskQuestions();
    EXPECT_EQ(run.out, QList<QByteArray>(
                           {"ask\tSelect Language\tEnglish", "ask\tLegal Disclaimer\tAccept"}));
    EXPECT_EQ(run.Ini("Options", "AcceptTerms"), "1");
    EXPECT_EQ(run.Ini("Options", "FirstTime"), "0");
}

TEST(ConsoleSession, CommandTableTakesNewCommands) {
    ConsoleRun run;
    QStringList got;
    run.console->AddCommand({"echo", 1, "echo<TAB>text", [&](const QStringList& f) {
                                 got = f;
                                 run.console->Print({"echo", f[0]});
                             }});
    EXPECT_EQ(run.Send("echo\ta\\tb\textra"), QList<QByteArray>({"echo\ta\\tb"}));
    EXPECT_EQ(got, QStringList({"a\tb", "extra"}));
}

TEST(ConsoleUi, AnswersTheWayThatKeepsData) {
    ConsoleRun run;
    ConsoleUserInterface& ui = run.console->Ui();
    run.out.clear();
    EXPECT_TRUE(ui.AskYesNo("Orlo's Quaver",
                            "Download aborted. Do you want to resume /d/a.mp3 from bob later?",
                            UserInterface::Icon::Exclamation));
    EXPECT_FALSE(ui.AskYesNo("x", "A new version (4.1) of Orlo's Quaver has been released.",
                             UserInterface::Icon::Information));
    ui.ShowMessage("hello\tthere");
    EXPECT_EQ(run.out,
              QList<QByteArray>(
                  {"ask\tDownload aborted. Do you want to resume /d/a.mp3 from bob later?\tYes",
                   "ask\tA new version (4.1) of Orlo's Quaver has been released.\tNo",
                   "tell\thello\\tthere"}));
}

TEST(ConsoleUi, SaveDialogStaysInsideTheDownloadFolder) {
    ConsoleRun run;
    ConsoleUserInterface& ui = run.console->Ui();
    const QString downloads = run.data.Path() + "downloads/";
    struct Case {
        QString proposed;
        QString expected;
    };
    const Case cases[] = {
        {"Help.mp3", downloads + "Help.mp3"}, {"..\\..\\etc\\passwd", downloads + "passwd"},
        {"../../x.mp3", downloads + "x.mp3"}, {"..", downloads + "download.mp3"},
        {"", downloads + "download.mp3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui.AskSaveFile("Save", "", c.proposed, "*.mp3"), c.expected)
            << c.proposed.toStdString();
    EXPECT_TRUE(QFileInfo(downloads).isDir());

    TIniFile(run.data.File("Quaver.ini"))
        .WriteString("Options", "SaveDir", run.data.Path() + "mine");
    EXPECT_EQ(ui.AskSaveFile("Save", "", "a.mp3", ""), run.data.Path() + "mine/a.mp3");
    EXPECT_EQ(ui.AskFolder("Folder", ""), run.data.Path() + "mine/");
}

TEST(StdinReaderTest, SplitsChunksIntoLinesAndBoundsLongOnes) {
    TStdinReader reader(-1);
    QList<QByteArray> lines;
    int tooLong = 0, ends = 0;
    QObject::connect(&reader, &TStdinReader::LineRead, [&](const QByteArray& l) { lines << l; });
    QObject::connect(&reader, &TStdinReader::LineTooLong, [&] { ++tooLong; });
    QObject::connect(&reader, &TStdinReader::EndOfInput, [&] { ++ends; });

    reader.Feed("sta");
    reader.Feed("tus\nlogin\ta");
    EXPECT_EQ(lines, QList<QByteArray>({"status"}));
    reader.Feed("\n\n");
    EXPECT_EQ(lines, QList<QByteArray>({"status", "login\ta", ""}));

    // A line past the limit is reported once and skipped up to its line end.
    const QByteArray chunk(TStdinReader::MaxLine / 2 + 1, 'x');
    for (int i = 0; i < 4; ++i)
        reader.Feed(chunk);
    reader.Feed("tail\nquit");
    EXPECT_EQ(tooLong, 1);
    EXPECT_EQ(lines.size(), 3);
    reader.FeedEnd();
    EXPECT_EQ(lines.last(), "quit");
    EXPECT_EQ(ends, 1);
    reader.Feed("late\n");
    reader.FeedEnd();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(lines.size(), 4);
}

TEST(HeadlessProgram, AnswersStatusAndEndsAtEndOfInput) {
    TempFolder home;
    QProcess p;
    p.start(BuiltProgram("quaver"), {"--headless", "--home", home.Path(), "--bind", "127.0.30.6"});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write("status\nnonsense\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    QByteArray port;
    for (const QByteArray& l : lines)
        if (l.startsWith("ready\t")) port = l.split('\t').value(1);
    ASSERT_FALSE(port.isEmpty()) << lines.join('|').constData();
    EXPECT_TRUE(lines.contains("needlogin"));
    EXPECT_TRUE(lines.contains("ready\t" + port + "\t3593"));
    EXPECT_TRUE(lines.contains("status\t\t0\t0\t0\t" + port + "\t3593"));
    EXPECT_TRUE(lines.contains("error\tunknown command: nonsense"));
    // The shipped defaults were put in place and the session was saved.
    EXPECT_TRUE(QFileInfo::exists(home.File("Language/English.txt")));
    EXPECT_TRUE(QFileInfo::exists(home.File("Quaver.ini")));
    EXPECT_TRUE(QDir(home.File("temp")).exists());
}

TEST(HeadlessProgram, RefusesAMalformedBindAddress) {
    TempFolder home;
    QProcess p;
    p.start(BuiltProgram("quaver"), {"--headless", "--home", home.Path(), "--bind", "nowhere"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("--bind"));
    EXPECT_FALSE(QFileInfo::exists(home.File("Quaver.ini")));
}

TEST(ConsolePortMapping, TheCommandStoresTheSettingAndALoopbackClientLeavesTheRouterAlone) {
    ConsoleRun run("[Options]\r\nFirstTime=0\r\nAcceptTerms=1\r\n");
    EXPECT_EQ(run.Send("portmapping\toff"), QList<QByteArray>({"portmapping\toff"}));
    EXPECT_EQ(run.Ini("Options", "PortMapping"), "0");
    EXPECT_FALSE(run.core->Reachability().PortMappingEnabled());
    EXPECT_EQ(run.Send("portmapping\tmaybe"),
              QList<QByteArray>({"error\tportmapping takes on or off"}));
    EXPECT_EQ(run.Ini("Options", "PortMapping"), "0");
    // Bound to a loopback address nobody outside can reach it: nothing is asked of a router.
    EXPECT_EQ(run.Send("portmapping\ton"), QList<QByteArray>({"portmapping\ton"}));
    EXPECT_EQ(run.Ini("Options", "PortMapping"), "1");
    SpinFor(200);
    for (const QByteArray& line : run.out)
        EXPECT_FALSE(line.startsWith("portmap\t") || line.startsWith("reach\t"))
            << line.constData();
}
