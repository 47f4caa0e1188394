/*
 * Drives AppCore end to end through CoreRun. CoreRun writes a fresh data folder with an encrypted
 * Quaver.dat, an English language file and an optional Quaver.ini. It then builds a core with a
 * fake user interface and a scripted random source, and records every signal as a short text in
 * events. Tests read the outcome from that event list, from the fake interface's recorded calls
 * and from the ini file written back. Create must come before Start, and Start waits for the
 * worker-thread scans so Ready has arrived when a test looks.
 */
#include "app/AppCore.h"

#include "app/Language.h"
#include "app/ProgramOptions.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QFileInfo>
#include <QRect>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <climits>

namespace {

// A Quaver.dat naming the directory server, so start-up shows no message; a closed port, so that
// a demo on the default address cannot answer.
QByteArray QuaverDat() {
    // Each line is encrypted and ended by CRLF. The file has ten lines, so the address at index 9
    // replaces the default, and index 6 is read as the web search base, as the InitPages tests
    // show.
    QByteArray out;
    const QByteArray lines[] = {
        "0", "", "", "0", "", "", "http://web/", "", "", "http://127.0.0.1:9"};
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}

// A language file giving each number the text "<prefix><number>" (one blank line after each
// entry, as the lookup needs).
QByteArray LanguageFile(const QString& prefix, std::initializer_list<int> numbers) {
    // For prefix "E" and number 48 this gives "48.E48\r\n\r\n". Without the blank line, the next
    // entry's line would be taken as this entry's text.
    QByteArray out;
    for (int n : numbers)
        out += QByteArray::number(n) + "." + prefix.toUtf8() + QByteArray::number(n) + "\r\n\r\n";
    return out;
}

// One core on a fresh data folder; every signal it emits is recorded as a short text.
class CoreRun {
public:
    explicit CoreRun(const QByteArray& ini = QByteArray(), bool withIni = true) {
        data.Write("Quaver.dat", QuaverDat());
        // The numbers listed are the ones whose E-prefixed text the assertions below expect.
        data.Write("Language/English.txt", LanguageFile("E", {48, 49, 50, 51, 52, 53, 115, 116, 117,
                                                              118, 119, 120, 134, 142, 143, 144}));
        // Passing withIni false leaves Quaver.ini absent, which the start-up case "no settings
        // file" shows to be a first run.
        if (withIni) data.Write("Quaver.ini", ini);
    }

    // Replaces any earlier core. All signals are connected before core->Create(), so anything
    // Create itself emits is recorded too.
    AppCore& Create() {
        core = std::make_unique<AppCore>();
        // An address of this process's own: the search port there is free whatever else runs.
        core->SetBindOption(ProcessLoopbackAddress());
        core->SetUserInterface(&ui);
        // The tell-a-friend question comes at 1 in 20 starts; these runs never roll it.
        core->SetRandomSource(
            [this](quint32 bound) { return draws.isEmpty() ? bound - 1 : draws.takeFirst(); });
        AppCore* c = core.get();
        // NeedLogin's flag is recorded as 1 or 0, so "needlogin:1" and "needlogin:0" tell its two
        // forms apart.
        QObject::connect(&c->Directory(), &DirectoryService::NeedLogin, c,
                         [this](bool blank) { events << QString("needlogin:%1").arg(blank); });
        QObject::connect(c, &AppCore::Ready, c, [this](int up, int udp) {
            events << QString("ready:%1:%2").arg(up).arg(udp);
        });
        QObject::connect(&c->FirstStart(), &FirstStartService::ShowLanguageDialog, c,
                         [this] { events << "language"; });
        QObject::connect(&c->FirstStart(), &FirstStartService::ShowDisclaimer, c, [this] {
            events << "disclaimer";
            // The handler runs inside the emitting call, so a test can accept the terms or
            // terminate while AskQuestions is still running, then see what it does next.
            if (onDisclaimer) onDisclaimer();
        });
        QObject::connect(&c->Directory(), &DirectoryService::BlankLoginConnectionType, c,
                         [this] { events << "blank"; });
        QObject::connect(&c->Directory(), &DirectoryService::StatusLineChanged, c,
                         [this](const QString& t) { events << "status:" + t; });
        QObject::connect(c, &AppCore::QuitRequested, c,
                         [this](int code) { events << QString("quit:%1").arg(code); });
        QObject::connect(&c->Directory(), &DirectoryService::FillLoginDialog, c,
                         [this](const LoginInput& v) { filled = v; });
        core->Create();
        return *core;
    }

    // The start-up up to its end: the scan runs on a worker thread and Ready follows it.
    AppCore& Start() {
        Create();
        core->Start();
        WaitForScans(*core);
        return *core;
    }

    QString Ini(const QString& section, const QString& key) const {
        // The "<absent>" default tells a key that was never written from one written empty.
        return TIniFile(data.File("Quaver.ini")).ReadString(section, key, "<absent>");
    }

    TempDataFolder data;
    FakeUserInterface ui;
    std::unique_ptr<AppCore> core;
    // Values handed out in turn by the random source set up in Create.
    QList<quint32> draws;
    // Recorded signals in emission order; tests compare the whole list or its tail.
    QStringList events;
    LoginInput filled;
    // Optional action run each time the disclaimer is shown.
    std::function<void()> onDisclaimer;
};

// All four login values are present, so start-up goes online. BaseDir lacks a trailing separator
// so tests can see one added.
const QByteArray kLoggedIn =
    "[Options]\r\nNickName=ann\r\nNickNamePwd=secret\r\nConnectionType=7\r\n"
    "BaseDir=/music\r\n";

} // namespace

TEST(AppCoreStartup, ChoosesBetweenLoginDialogAndGoingOnline) {
    struct Case {
        const char* name;
        bool withIni;
        QByteArray ini;
        bool firstRun;
        QString decision; // the event that decides the path
    };
    // A missing file and ConnectionType -1 both ask for login with the flag 1; a missing nick or
    // folder asks with 0.
    const Case cases[] = {
        {"no settings file", false, "", true, "needlogin:1"},
        {"everything stored", true, kLoggedIn, false, "status:E134"},
        {"connection type not chosen", true,
         "[Options]\nNickName=ann\nBaseDir=/music\nConnectionType=-1\n", false, "needlogin:1"},
        {"no shared folder", true, "[options]\nnickname=ann\nconnectiontype=3\n", false,
         "needlogin:0"},
        {"no nick", true, "[Options]\nBaseDir=/music\nConnectionType=3\n", false, "needlogin:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreRun run(c.ini, c.withIni);
        AppCore& core = run.Start();
        EXPECT_EQ(core.FirstRun(), c.firstRun);
        // ASSERT rather than EXPECT, since the next line reads the second-to-last event and the
        // one after reads the last.
        ASSERT_EQ(run.events.size() >= 2, true) << run.events.join(", ").toStdString();
        // The event just before ready decides the path: a login request or the online status line.
        EXPECT_EQ(run.events.value(run.events.size() - 2), c.decision);
        // The sequence ends with ready, on both paths.
        EXPECT_EQ(run.events.last(), QString("ready:%1:3593").arg(core.UploadPort()));
        // Ready comes exactly once, whichever path was taken.
        EXPECT_EQ(run.events.filter(QRegularExpression("^ready")).size(), 1);
    }
}

TEST(AppCoreStartup, OnlinePathTakesTheStoredLoginAndEndsTheFolderWithASeparator) {
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    EXPECT_EQ(core.Directory().NickName(), "ann");
    EXPECT_EQ(core.Directory().NickNamePwd(), "secret");
    EXPECT_EQ(core.Directory().ConnectionType(), 7);
    // The stored /music gains its trailing separator.
    EXPECT_EQ(core.Directory().BaseDir(), "/music/");
    EXPECT_EQ(core.Directory().StatusTextNumber(), 134);
    // The address is index 9 of the Quaver.dat written by CoreRun.
    EXPECT_EQ(core.Directory().ServerAddress(), "http://127.0.0.1:9");
    EXPECT_EQ(core.Directory().SecPass(), "qvx");
    // Nothing is asked; the stored folder (not made here) is said to be missing, once. No
    // directory answers here and the search port may be held by a test beside this one: what
    // the start-up says of those may come too, at its own moment.
    EXPECT_EQ(run.ui.calls.size(), size_t(run.ui.Count("ShowMessage")));
    const QStringList folder = run.ui.Messages().filter(
        QRegularExpression("^The shared folder /music/ could not be read"));
    EXPECT_EQ(folder.size(), 1) << run.ui.Messages().join(" | ").toStdString();
}

TEST(AppCoreStartup, MadeUpPasswordIsWrittenAtOnceAndKeptAfterwards) {
    CoreRun run;
    AppCore& core = run.Start();
    // The run has an empty Quaver.ini with no password, so the core makes one up.
    const QString pwd = core.Directory().NickNamePwd();
    ASSERT_EQ(pwd.size(), 8);
    // Eight characters, each a lower-case letter from a to y.
    for (QChar ch : pwd)
        EXPECT_TRUE(ch >= 'a' && ch <= 'y') << pwd.toStdString();
    EXPECT_EQ(run.Ini("Options", "NicknamePwd"), pwd);
    // The login dialog shows it, with the proposed shared folder.
    EXPECT_EQ(run.filled.Password, pwd);
    EXPECT_EQ(run.filled.SharedFolder, DirectoryService::DefaultSharedFolder());

    // A separate run with a stored password keeps it instead of drawing a new one.
    CoreRun again(kLoggedIn);
    EXPECT_EQ(again.Start().Directory().NickNamePwd(), "secret");
}

TEST(AppCoreStartup, UploadPortIsDrawnIn5000To14999AndUdpPortIs3593) {
    // Draws 0, 1234 and 9999 give ports 5000, 6234 and 14999: both ends of the range and one
    // inside.
    for (quint32 draw : {0u, 1234u, 9999u}) {
        CoreRun run(kLoggedIn);
        run.draws = {19, draw}; // no tell-a-friend question, then the port
        AppCore& core = run.Start();
        EXPECT_EQ(core.UploadPort(), int(draw) + 5000);
        // The upload server reports its bound port as text, holding the same number.
        EXPECT_EQ(core.Transfers().UploadServer()->BoundPort(), QString::number(draw + 5000));
        EXPECT_EQ(core.Search().UdpPort(), 3593);
    }
    // With the real generator every start draws its own port in range.
    for (int i = 0; i < 20; ++i) {
        // Each round uses a fresh folder and a core with neither the fake interface nor scripted
        // draws.
        TempDataFolder data;
        AppCore core;
        core.SetBindOption(ProcessLoopbackAddress());
        core.Create();
        core.Start();
        EXPECT_GE(core.UploadPort(), 5000);
        EXPECT_LE(core.UploadPort(), 14999);
    }
}

TEST(AppCoreStartup, RunsOnceAndNotAgainAfterRestoreFromTray) {
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    const QStringList first = run.events;
    // Start is called again before SetStartupDone and once after it. Neither call adds an event,
    // so start-up runs once per core.
    core.Start();
    core.SetStartupDone();
    core.Start();
    EXPECT_EQ(run.events, first);

    CoreRun restored(kLoggedIn);
    // SetStartupDone before the first Start stands for a restore from the tray. Start then does
    // nothing at all, not even Ready.
    restored.Create().SetStartupDone();
    restored.core->Start();
    EXPECT_TRUE(restored.events.isEmpty());
}

TEST(AppCoreStartup, TellAFriendQuestionOnlyAfterTheFirstRun) {
    {
        CoreRun run(kLoggedIn);
        // A draw of 0 is the roll that asks; the yes answer makes the core open a mail link.
        run.draws = {0};
        run.ui.yesNoAnswers = {true};
        run.Start();
        ASSERT_EQ(run.ui.Count("AskYesNo"), 1);
        EXPECT_EQ(run.ui.calls[0].args, QStringList({"Orlo's Quaver", "E142 Orlo's Quaver?"}));
        EXPECT_EQ(run.ui.calls[0].icon, UserInterface::Icon::Warning);
        ASSERT_EQ(run.ui.Urls().size(), 1);
        // Subject and body come from texts 143 and 144; the body ends with the directory address
        // and a slash.
        EXPECT_EQ(run.ui.Urls()[0], "mailto:?subject=E143&body=E144 http://127.0.0.1:9/");
    }
    {
        // No Quaver.ini makes this the first run, so even draw 0 asks nothing.
        CoreRun run(QByteArray(), false);
        run.draws = {0};
        run.Start();
        EXPECT_EQ(run.ui.Count("AskYesNo"), 0);
    }
}

TEST(AppCoreStartup, BindAddressComesFromTheOptionBeforeTheSetting) {
    struct Case {
        QByteArray ini;
        QString option;
        QString expected;
    };
    // An empty option and setting leave the address empty, and a setting alone is used. A
    // non-empty option wins over the setting, and an IPv6 option is taken as given.
    const Case cases[] = {
        {"", "", ""},
        {"[Options]\nBindAddress=127.0.0.2\n", "", "127.0.0.2"},
        {"[Options]\nBindAddress=127.0.0.2\n", "127.0.0.3", "127.0.0.3"},
        {"", "::1", "::1"},
    };
    for (const Case& c : cases) {
        CoreRun run(c.ini);
        // The core is built here rather than by Create, which always sets the loopback option.
        run.core = std::make_unique<AppCore>();
        run.core->SetBindOption(c.option);
        run.core->Create();
        EXPECT_EQ(run.core->BindAddress(), c.expected) << c.ini.constData();
    }
}

TEST(AppCoreStartup, ReadsGeneralOptionsWithTheirDefaults) {
    CoreRun fresh(QByteArray(), false);
    // Create alone reads the options. The defaults are index 2 for 100 search results and 3
    // simultaneous downloads.
    AppCore& core = fresh.Create();
    EXPECT_EQ(core.Search().MaxSearchResults(), 100);
    EXPECT_EQ(core.Search().MaxSearchResultsIndex(), 2);
    EXPECT_EQ(core.Transfers().MaxSimDownloads(), 3);

    // Keys match regardless of case (MaxSearchResultsINdex) and hex values are read (0x9 is 9).
    // The download limit is the index plus one, so 10.
    CoreRun stored("[General_Options]\nMaxSearchResultsINdex=4\nMaxSimDownloadsIndex=0x9\n"
                   "MinSpeed=3\n[Columns]\nRes1=0x50\nUp3=-5\n[Options]\nWidth=800\n");
    AppCore& c2 = stored.Create();
    EXPECT_EQ(c2.Search().MaxSearchResultsIndex(), 4);
    EXPECT_EQ(c2.Transfers().MaxSimDownloads(), 10);
    EXPECT_EQ(c2.Search().MinSpeedIndex(), 3);
}

TEST(AppCoreFirstRun, LanguageThenDisclaimerThenFirstTimeCleared) {
    CoreRun run(QByteArray(), false);
    AppCore& core = run.Create();
    // Accepting inside the signal handler lets AskQuestions carry on to the blank login step.
    run.onDisclaimer = [&] { core.FirstStart().AcceptTerms(); };
    core.FirstStart().AskQuestions();
    EXPECT_EQ(run.events, QStringList({"language", "disclaimer", "blank"}));
    // Both flags are written only after acceptance; compare the exit case below.
    EXPECT_EQ(run.Ini("Options", "FirstTime"), "0");
    EXPECT_EQ(run.Ini("Options", "AcceptTerms"), "1");
}

TEST(AppCoreFirstRun, DisclaimerComesBackUntilAccepted) {
    CoreRun run("[Options]\nFirstTime=0\n");
    AppCore& core = run.Create();
    core.FirstStart().AskQuestions();
    // FirstTime=0 skips the language dialog. Without AcceptTerms=1 the disclaimer comes again,
    // with no login step after it.
    EXPECT_EQ(run.events, QStringList({"disclaimer"}));

    // Closed without an answer on the first run: shown once more.
    CoreRun first(QByteArray(), false);
    first.Create().FirstStart().AskQuestions();
    // The login step still follows the unanswered disclaimer, before the disclaimer shows a second
    // time.
    EXPECT_EQ(first.events, QStringList({"language", "disclaimer", "blank", "disclaimer"}));

    CoreRun accepted("[Options]\nFirstTime=0\nAcceptTerms=1\n");
    accepted.Create().FirstStart().AskQuestions();
    EXPECT_TRUE(accepted.events.isEmpty());
}

TEST(AppCoreFirstRun, ExitInTheDisclaimerEndsWithoutWritingAnything) {
    CoreRun run(QByteArray(), false);
    AppCore& core = run.Create();
    // Terminating inside the disclaimer emits quit:0 and stops AskQuestions before the login step.
    run.onDisclaimer = [&] { core.TerminateNow(); };
    core.FirstStart().AskQuestions();
    EXPECT_EQ(run.events, QStringList({"language", "disclaimer", "quit:0"}));
    EXPECT_EQ(run.Ini("Options", "FirstTime"), "<absent>");
    EXPECT_EQ(run.Ini("Options", "AcceptTerms"), "<absent>");
}

TEST(AppCoreShutdown, TrayExitSavesFiltersThenCloseEmptiesTemp) {
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    // Two top-level files and one in a subfolder, so the clean-up's handling of files and folders
    // can be told apart.
    run.data.Write("temp/users.txt", "x");
    run.data.Write("temp/123456", "x");
    run.data.Write("temp/keep/inner.txt", "x");

    // Bitrate 9, frequency 8, and speed -1, which is written as 0.
    core.Search().SetFilterIndexes(9, 8, -1);
    // Exit marks the core as exiting and saves the filters without disturbing the other settings.
    core.Exit();
    EXPECT_TRUE(core.Exiting());
    EXPECT_EQ(run.Ini("General_Options", "MinBitrate"), "9");
    EXPECT_EQ(run.Ini("General_Options", "MinFrequency"), "8");
    EXPECT_EQ(run.Ini("General_Options", "MinSpeed"), "0");
    // Nothing else of the user's settings is lost.
    EXPECT_EQ(run.Ini("Options", "NickName"), "ann");

    // Cleared so that what Close emits stands alone.
    run.events.clear();
    core.Close();
    EXPECT_EQ(run.events, QStringList({"quit:0"}));
    EXPECT_FALSE(QFileInfo::exists(run.data.File("temp/users.txt")));
    EXPECT_FALSE(QFileInfo::exists(run.data.File("temp/123456")));
    // Close removes the files directly in temp and leaves subfolders and their contents.
    EXPECT_TRUE(QFileInfo::exists(run.data.File("temp/keep/inner.txt")));
}

TEST(AppCoreShutdown, WithoutAWindowOnlyTheFiltersAreSaved) {
    CoreRun run(kLoggedIn);
    // No window was shown, so no position or column keys are written; the speed filter still is.
    run.Start().Exit();
    EXPECT_EQ(run.Ini("Options", "LeftPos"), "<absent>");
    EXPECT_EQ(run.Ini("Columns", "Res0"), "<absent>");
    EXPECT_EQ(run.Ini("General_Options", "MinSpeed"), "0");
}

TEST(AppCoreLogin, ValidationStopsAtTheFirstFault) {
    const QString nickChars =
        "The nick name may not contain \"#\", \">\", \"|\", tabs or line breaks. Please choose "
        "another one.";
    struct Case {
        LoginInput in;
        LoginCheck::Field field;
        QString message;
    };
    // Passes every check; each case below changes one or two fields.
    const LoginInput good{"ann", "pw", 7, "/music"};
    // Copies good and applies the one change.
    auto with = [&good](auto change) {
        LoginInput in = good;
        change(in);
        return in;
    };
    const Case cases[] = {
        {good, LoginCheck::None, ""},
        {with([](LoginInput& i) {
             i.Nick = "";
             i.Password = "";
         }),
         LoginCheck::Nick, "E48"},
        {with([](LoginInput& i) { i.Nick = "abcdefghi"; }), LoginCheck::Nick, "E49"},
        {with([](LoginInput& i) { i.Nick = "abcdefgh"; }), LoginCheck::None, ""},
        // Eight bytes is the limit on the wire: five letters of two bytes each are too many.
        {with([](LoginInput& i) {
             i.Nick = QString::fromUtf8("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4");
         }),
         LoginCheck::Nick, "E49"},
        {with([](LoginInput& i) { i.Nick = "a#b"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Nick = "a>b"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Nick = "a|b"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Nick = "a\tb"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Nick = "a\rb"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Nick = "ab\n"; }), LoginCheck::Nick, nickChars},
        {with([](LoginInput& i) { i.Password = ""; }), LoginCheck::Password, "E50"},
        {with([](LoginInput& i) { i.Password = "123456789"; }), LoginCheck::Password, "E51"},
        {with([](LoginInput& i) { i.ConnectionType = -1; }), LoginCheck::ConnectionType, "E52"},
        {with([](LoginInput& i) { i.ConnectionType = 10; }), LoginCheck::ConnectionType, "E52"},
        {with([](LoginInput& i) { i.SharedFolder = ""; }), LoginCheck::SharedFolder, "E53"},
    };
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.Nick.toStdString() + "/" + c.in.Password.toStdString());
        const LoginCheck check = core.Directory().CheckLogin(c.in);
        EXPECT_EQ(check.Offending, c.field);
        EXPECT_EQ(check.Message, c.message);
    }
}

TEST(AppCoreLogin, RefusedApplyChangesNothing) {
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    // ApplyLogin makes the same checks. A refused nick leaves memory and Quaver.ini as they were,
    // folder included.
    const LoginCheck check = core.Directory().ApplyLogin({"bad#nick", "pw", 2, "/other"});
    EXPECT_EQ(check.Offending, LoginCheck::Nick);
    EXPECT_EQ(core.Directory().NickName(), "ann");
    EXPECT_EQ(run.Ini("Options", "NickName"), "ann");
    EXPECT_EQ(run.Ini("Options", "BaseDir"), "/music");
}

TEST(AppCoreLogin, ApplyStoresTheValuesWithOneTrailingSeparator) {
    // With or without the trailing slash, exactly one is stored.
    for (const QString& folder : {QString("/home/bob/mp3"), QString("/home/bob/mp3/")}) {
        CoreRun run;
        AppCore& core = run.Start();
        // Start-up events are cleared so only what ApplyLogin emits remains.
        run.events.clear();
        const LoginCheck check = core.Directory().ApplyLogin({"bob", "pw", 0, folder});
        ASSERT_TRUE(check.Ok());
        EXPECT_EQ(core.Directory().BaseDir(), "/home/bob/mp3/");
        EXPECT_EQ(core.Directory().NickName(), "bob");
        EXPECT_EQ(core.Directory().ConnectionType(), 0);
        EXPECT_EQ(run.Ini("Options", "NickName"), "bob");
        EXPECT_EQ(run.Ini("Options", "NickNamePwd"), "pw");
        EXPECT_EQ(run.Ini("Options", "ConnectionType"), "0");
        EXPECT_EQ(run.Ini("Options", "BaseDir"), "/home/bob/mp3/");
        // Applying emits the status line and no login request.
        EXPECT_EQ(run.events, QStringList({"status:E134"}));
        // What Cancel reloads next time is the applied value.
        EXPECT_EQ(core.Directory().StoredLogin().Nick, "bob");
    }
}

TEST(AppCoreConfiguration, BothLimitsApplyAtOnceAndAreKept) {
    CoreRun run(kLoggedIn);
    AppCore& core = run.Start();
    // Defaults under this settings file: 3 downloads and pinging off.
    EXPECT_EQ(core.Transfers().StoredLimits().MaxSimDownloads, 3);
    EXPECT_FALSE(core.Ping().Settings().AllowPing);
    // The configuration dialog's OK.
    core.Ping().Apply({true});
    // A limit of 5 is stored as index 4, the reverse of the index-plus-one rule.
    core.Transfers().StoreLimits({5, 5});
    EXPECT_EQ(run.Ini("General_Options", "MaxSimDownloadsIndex"), "4");
    EXPECT_EQ(run.Ini("General_Options", "MaxSimUploadsIndex"), "4");
    EXPECT_EQ(run.Ini("Options", "AllowPing"), "1");
    EXPECT_EQ(core.Transfers().MaxSimUploads(), 5);
    EXPECT_EQ(core.Transfers().MaxSimDownloads(), 5);
    // The download manager exists after start-up and takes the new limit at once.
    ASSERT_TRUE(core.Transfers().Downloads());
    EXPECT_EQ(core.Transfers().Downloads()->MaxSimDownloads(), 5);

    CoreRun next(QByteArray(), false);
    // Copying the written ini into a fresh folder shows the limit is read back on the next start.
    next.data.Write("Quaver.ini", ReadFileBytes(run.data.File("Quaver.ini")));
    EXPECT_EQ(next.Start().Transfers().MaxSimDownloads(), 5);
}

TEST(AppCoreConfiguration, TheLargestStoredIndexIsTheLargestLimit) {
    // One more than the stored index would overflow.
    CoreRun run("[General_Options]\nMaxSimDownloadsIndex=2147483647\n"
                "MaxSimUploadsIndex=0x7fffffff\n");
    // The index is INT_MAX in decimal and in hex. Both limits stop at INT_MAX instead of index
    // plus one.
    AppCore& core = run.Create();
    EXPECT_EQ(core.Transfers().MaxSimDownloads(), INT_MAX);
    EXPECT_EQ(core.Transfers().StoredLimits().MaxSimUploads, INT_MAX);
}

TEST(AppCoreLanguage, DialogListsLanguageFilesAndOkLoadsTheChoice) {
    CoreRun run(kLoggedIn);
    // A second language and a file without the .txt ending, which the dialog must skip.
    run.data.Write("Language/German.txt", LanguageFile("G", {48, 134}));
    run.data.Write("Language/readme.md", "not a language");
    AppCore& core = run.Start();
    // Names are the .txt files without their extension.
    EXPECT_EQ(core.Languages().Names(), QStringList({"English", "German"}));

    // Select stores the choice under General/Language and loads the file as the current table.
    ASSERT_TRUE(core.Languages().Select("German"));
    EXPECT_EQ(run.Ini("General", "Language"), "German");
    EXPECT_EQ(txt(48), "G48");
    EXPECT_EQ(txt(50), "E50"); // the English fallback fills the gaps

    // A file that is gone leaves the table as it was and logs the failure.
    EXPECT_FALSE(core.Languages().Select("Klingon"));
    EXPECT_EQ(txt(48), "G48");
    // The log entry names the failing function, followed by CRLF.
    EXPECT_TRUE(ReadFileBytes(run.data.File("ErrorLog.txt"))
                    .contains("Error in function:\tSelLang/btnOkClick\r\n"));
    ASSERT_TRUE(core.Languages().Select("English"));
}

TEST(AppCoreLanguage, DisclaimerTextJoinsItsSixParts) {
    CoreRun run(kLoggedIn);
    // Texts 115 to 120 are joined by single spaces.
    EXPECT_EQ(run.Start().FirstStart().DisclaimerText(), "E115 E116 E117 E118 E119 E120");
}

TEST(ProgramOptionsTest, ParsesHomeBindAndHeadless) {
    struct Case {
        QStringList args;
        QString home, bind;
        bool headless;
        bool error;
    };
    // Both forms, a separate value and =value, are accepted. A missing or empty --home value, a
    // host name, an out-of-range address and a bare --bind are errors.
    const Case cases[] = {
        {{"quaver"}, "", "", false, false},
        {{"quaver", "--headless", "--home", "/tmp/q", "--bind", "127.0.0.2"},
         "/tmp/q",
         "127.0.0.2",
         true,
         false},
        {{"quaver", "--home=/tmp/q", "--bind=::1"}, "/tmp/q", "::1", false, false},
        {{"quaver", "--home"}, "", "", false, true},
        {{"quaver", "--home="}, "", "", false, true},
        {{"quaver", "--bind", "localhost"}, "", "", false, true},
        {{"quaver", "--bind", "300.1.1.1"}, "", "", false, true},
        {{"quaver", "--bind"}, "", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ProgramOptions o = ParseProgramOptions(c.args);
        // A non-empty Error marks failure; the other fields are checked only without one.
        EXPECT_EQ(!o.Error.isEmpty(), c.error) << o.Error.toStdString();
        if (c.error) continue;
        EXPECT_EQ(o.Home, c.home);
        EXPECT_EQ(o.Bind, c.bind);
        EXPECT_EQ(o.Headless, c.headless);
    }
}

TEST(ProgramOptionsTest, HelpVersionAndUnknownOptionsInTheOrderGiven) {
    struct Case {
        QStringList args;
        bool help, version;
        QString error; // empty: none
        bool toolkitMayTake;
    };
    // The first help, version or fault in the arguments decides. --help before --bogus gives help,
    // while --bogus before --help gives the error. After --version, a later unknown option is not
    // reported.
    const Case cases[] = {
        {{"quaver", "--help"}, true, false, "", false},
        {{"quaver", "-h"}, true, false, "", false},
        {{"quaver", "--version"}, false, true, "", false},
        {{"quaver", "-v"}, false, true, "", false},
        {{"quaver", "--headless", "--home", "/h", "--version", "--bogus"}, false, true, "", false},
        {{"quaver", "--help", "--bogus"}, true, false, "", false},
        {{"quaver", "--bogus", "--help"}, false, false, "unknown option --bogus", false},
        {{"quaver", "--home", "/h", "--helps"}, false, false, "unknown option --helps", false},
        {{"quaver", "--help=yes"}, false, false, "unknown option --help=yes", false},
        // The single-dash form is the window toolkit's; the console refuses it all the same.
        {{"quaver", "-style", "fusion", "--home", "/h"},
         false,
         false,
         "unknown option -style",
         true},
        {{"quaver", "music"}, false, false, "unexpected argument \"music\"", false},
        {{"quaver", "-"}, false, false, "unexpected argument \"-\"", false},
        {{"quaver", "--bind", "nowhere", "--help"},
         false,
         false,
         "--bind needs an IP address, not \"nowhere\"",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ProgramOptions o = ParseProgramOptions(c.args);
        EXPECT_EQ(o.Help, c.help);
        EXPECT_EQ(o.Version, c.version);
        EXPECT_EQ(o.Error, c.error);
        EXPECT_EQ(o.ToolkitMayTake, c.toolkitMayTake);
    }
    EXPECT_EQ(ProgramVersionLine(), "Orlo's Quaver 4.0");
}
