// The chat front end: its rules on their own, then driven through an IRC client whose wire the
// test controls, the channel-list download against a small local web server, and a real ngircd.
#include "chat/ChatFrontEnd.h"
#include "chat/IrcTestSupport.h"
#include "chat/NgircdServer.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"

#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/IniFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using Lines = QList<QByteArray>;

// Collects the text of each line. A null pane gives an empty list, so a page that does not exist
// compares as empty rather than crashing.
QStringList Texts(const QList<TChatLine>* lines) {
    QStringList out;
    if (lines) {
        for (const TChatLine& l : *lines)
            out.append(l.Text);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The rules

TEST(ChatRules, WordFilter) {
    // The filter words are given in plain text here. The shipped file holds them scrambled, as the
    // check of uglywords.txt below shows.
    const QStringList ugly = {"darn"};
    struct Case {
        const char* In;
        bool Passes;
        const char* Shown; // the text after the filter when it passes
    } cases[] = {
        {"hello there", true, "hello there"},
        {"HELLO THERE", true, "hello there"},   // shouting is lowered
        {"HELLO there", true, "HELLO there"},   // mixed case stays
        {"123 !?", true, "123 !?"},             // nothing to lower
        {"", false, ""},                        // empty
        {"oh DaRn it", false, ""},              // a filter word, any case
        {"hahaha", false, ""},                  // two-letter block three times
        {"haha", false, ""},                    // two-letter block twice
        {"abcabcab", false, ""},                // three-letter block, tail ignored
        {"oooh", true, "oooh"},                 // three equal letters pass
        {"ooooh", false, ""},                   // four are dropped
        {"aaa", true, "aaa"},                   // no block length applies, no run of four
        {"\xc3\xa9\xc3\xa9\xc3\xa9", true, ""}, // three accented letters: characters, not bytes
        {"hi hello", true, "hi hello"},
    };
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.In);
        // The filter may rewrite the text in place, lowering a shouted line, so the text is
        // checked after the call.
        EXPECT_EQ(TChatFrontEnd::MessagePassedUglyWordFilter(text, ugly), c.Passes) << c.In;
        // The shown text is compared only for lines that pass and have an expected text; the
        // accented case gives none.
        if (c.Passes && *c.Shown) EXPECT_EQ(text, QString::fromUtf8(c.Shown)) << c.In;
    }
}

// Host and port are taken from after SERVER:. A port range yields its first number. A missing port
// or one above 65535 yields no server at all: both host and port come back empty.
TEST(ChatRules, ServerLines) {
    struct Case {
        const char* Line;
        const char* Host; // empty: the line gives no server
        const char* Port;
    } cases[] = {
        {"n0=Random EFnet serverSERVER:irc.efnet.example:6660-6669GROUP:EFnet", "irc.efnet.example",
         "6660"},
        {"n1=EFnet: US, San JoseSERVER:irc.sj.example:6667GROUP:EFnet", "irc.sj.example", "6667"},
        {"n2=EFnet: LocalSERVER:127.0.0.1:40123GROUP:EFnet", "127.0.0.1", "40123"},
        {"n3=EFnet: short portSERVER:irc.example:7GROUP:EFnet", "irc.example", "7"},
        {"n4=EFnet: no portSERVER:irc.example:GROUP:EFnet", "", ""},
        {"n5=EFnet: port too largeSERVER:irc.example:70000GROUP:EFnet", "", ""},
        {"n6=EFnet without colons", "", ""},
    };
    for (const Case& c : cases) {
        const TChatServer s = TChatFrontEnd::ParseServerLine(c.Line);
        EXPECT_EQ(s.Host, QByteArray(c.Host)) << c.Line;
        EXPECT_EQ(s.Port, QByteArray(c.Port)) << c.Line;
    }
}

// Only lines that name EFnet, in any case, are kept, whether they end in CRLF or LF and whether or
// not they carry a GROUP part. The section header and the Undernet line are dropped.
TEST(ChatRules, OnlyTheNetworksLinesAreServers) {
    const QByteArray file = "[timer]\r\nn0=Random EFnet serverSERVER:a:6667GROUP:EFnet\r\n"
                            "n1=Undernet: xSERVER:b:6667GROUP:Undernet\nn2=efnet: ySERVER:c:6667\n";
    EXPECT_EQ(
        TChatFrontEnd::SelectServerLines(file),
        Lines({"n0=Random EFnet serverSERVER:a:6667GROUP:EFnet", "n2=efnet: ySERVER:c:6667"}));
}

// Runs on the data shipped with the program. Every selected server line must parse to a valid
// server, and each line of the word file must decrypt to lowercase letters only.
TEST(ChatRules, ShippedFilesAreUsable) {
    QFile servers(DataFolder::ShippedDataDir() + "/servers.ini");
    ASSERT_TRUE(servers.open(QIODevice::ReadOnly));
    const Lines lines = TChatFrontEnd::SelectServerLines(servers.readAll());
    ASSERT_FALSE(lines.isEmpty());
    for (const QByteArray& l : lines)
        EXPECT_TRUE(TChatFrontEnd::ParseServerLine(l).Valid()) << l.data();

    QFile words(DataFolder::ShippedDataDir() + "/uglywords.txt");
    ASSERT_TRUE(words.open(QIODevice::ReadOnly));
    for (const QByteArray& w : words.readAll().split('\n')) {
        // A CR left by a CRLF ending is cut before decrypting, so it is not taken as part of the
        // scrambled word.
        const QByteArray plain = DeCrypt(w.endsWith('\r') ? w.chopped(1) : w);
        for (char ch : plain)
            EXPECT_TRUE(ch >= 'a' && ch <= 'z') << "not a scrambled word: " << plain.data();
    }
}

// ---------------------------------------------------------------------------------------------
// The front end with a client on a wire the test controls

class ChatFrontEnd : public ::testing::Test {
protected:
    // Writes two EFnet servers, two join channels and one scrambled filter word into a temporary
    // data folder. It then builds a front end whose IRC client owns a FakeIrcTransport.
    ChatFrontEnd() : settings(data.File("Quaver.ini")) {
        data.Write("servers.ini", "n0=Random EFnet serverSERVER:irc.one:6667GROUP:EFnet\r\n"
                                  "n1=EFnet: twoSERVER:irc.two:7000GROUP:EFnet\r\n");
        data.Write("channels.txt", "#orlos\r\n#mp3\r\n");
        data.Write("uglywords.txt", EnCrypt("darn") + "\r\n");
        auto transport = std::make_unique<FakeIrcTransport>();
        // The raw pointer must be taken before the move below, since the unique_ptr is empty
        // afterwards. The client keeps ownership; wire is only a handle for feeding and reading
        // the wire.
        wire = transport.get();
        chat = std::make_unique<TChatFrontEnd>(settings,
                                               std::make_unique<TIRCClient>(std::move(transport)));
        chat->SetProgramDir(data.Path());
        chat->SetNickName("anna");
        chat->SetUserInterface(&ui);
        // The draw ignores its bound and returns draw, so a test picks the server by setting draw
        // before StartChat: 0 gives irc.one and 1 gives irc.two.
        chat->SetRandomSource([this](quint32) { return draw; });
        // Every line added to any pane is recorded as "channel tag text", the form the command-box
        // and not-sent tests compare with.
        QObject::connect(
            chat.get(), &TChatFrontEnd::LineAdded,
            [this](const QString& channel, int tag, const QString& text, TChatColour, int) {
                shown.append(channel + " " + QString::number(tag) + " " + text);
            });
    }

    // Started, connected, logged on and in #orlos.
    void Online() {
        // The words must be loaded before StartChat for the filter to apply to incoming lines.
        chat->LoadUglyWords();
        chat->StartChat();
        // Exactly one connection attempt must be open here; Opens counts every attempt the front
        // end makes.
        ASSERT_EQ(wire->Opens, 1);
        wire->OnConnected(0);
        // The 001 welcome marks the login; the own JOIN then opens #orlos as the current page.
        Feed(":irc.one 001 anna :Welcome");
        Feed(":anna!u@h JOIN :#orlos");
        // Drops the NICK and JOIN traffic of the login, so later expectations see only the lines
        // their own steps send.
        wire->TakeSent();
    }
    // Each fed line gets the CRLF ending that IRC lines carry.
    void Feed(const QByteArray& line) { wire->Feed(line + "\r\n"); }
    QStringList Pane(const QString& channel, int tag) {
        return Texts(chat->FindRichEdit(channel, tag));
    }
    QStringList Members(const QString& channel) {
        QStringListModel* m = chat->FindListBox(channel);
        // A channel without a page gives "<no page>", which no expected member list contains. A
        // missing page therefore fails the comparison instead of passing as empty.
        return m ? m->stringList() : QStringList{QStringLiteral("<no page>")};
    }

    TempDataFolder data;
    TIniFile settings;
    FakeUserInterface ui;
    FakeIrcTransport* wire = nullptr;
    std::unique_ptr<TChatFrontEnd> chat;
    quint32 draw = 0;
    QStringList shown;
};

TEST_F(ChatFrontEnd, StartsOnTheDrawnServerAndJoinsTheHomeChannelWithItsKey) {
    draw = 1;
    // The SOCKS settings must be written before StartChat, which reads them into the endpoint it
    // opens.
    settings.WriteString("Options", "UseSocksProxy", "True");
    settings.WriteString("Options", "SocksProxyServer", "127.0.0.9");
    settings.WriteString("Options", "SocksProxyPort", "1080");
    chat->StartChat();
    EXPECT_EQ(chat->ChannelList(), QStringList({"#orlos", "#mp3"}));
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos"}));
    EXPECT_EQ(wire->Endpoint.Host, "irc.two");
    EXPECT_EQ(wire->Endpoint.Port, "7000");
    EXPECT_EQ(wire->Endpoint.SocksServer, "127.0.0.9");
    // Before the transport reports a connection, the event pane holds only the login attempt.
    EXPECT_EQ(Pane("#orlos", EventPane), QStringList({"Logging in to chat server (irc.two)..."}));
    EXPECT_TRUE(chat->Client().AltNick().startsWith("anna"));
    // The alternative nick is "anna" plus three more characters, seven in all.
    EXPECT_EQ(chat->Client().AltNick().size(), 7);

    wire->OnConnected(0);
    // TakeSent returns and empties everything sent so far; NICK comes first.
    EXPECT_EQ(wire->TakeSent().first(), "NICK anna");
    Feed(":irc.two 001 anna :Welcome");
    Feed(":irc.two 002 anna :Your host");
    // After the welcome and the next numeric, the join of the home channel goes out twice, each
    // time with its key.
    EXPECT_EQ(wire->TakeSent(), Lines({"JOIN #orlos quelmarv", "JOIN #orlos quelmarv"}));
    Feed(":anna!u@h JOIN :#orlos");
    EXPECT_EQ(chat->CurrentChannel(), "#orlos");
    EXPECT_TRUE(Pane("#orlos", EventPane).contains("*** Joined channel #orlos"));
}

// Without channels.txt the join list is empty, but the nick, both servers, the home page and the
// single connection attempt are unaffected.
TEST_F(ChatFrontEnd, AMissingChannelListLeavesTheJoinListEmptyAndTheRestRuns) {
    QFile::remove(data.File("channels.txt"));
    chat->StartChat();
    EXPECT_TRUE(chat->ChannelList().isEmpty());
    EXPECT_EQ(chat->Client().Nick(), "anna");
    EXPECT_EQ(chat->ServerList().size(), 2);
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos"}));
    EXPECT_EQ(wire->Opens, 1);
}

TEST_F(ChatFrontEnd, ChannelTrafficReachesPanesAndMemberLists) {
    Online();
    // The 353 names reply fills the member list; it is shown once the 366 end-of-names reply
    // arrives.
    Feed(":irc.one 353 anna = #orlos :@zed +bob anna carl");
    Feed(":irc.one 366 anna #orlos :End of NAMES list");
    // Members come out in plain character order, which puts + before @ before letters.
    EXPECT_EQ(Members("#orlos"), QStringList({"+bob", "@zed", "anna", "carl"}));

    Feed(":dora!d@h JOIN :#orlos");
    Feed(":bob!b@h PART #orlos :bye");
    Feed(":zed!z@h QUIT :gone");
    // The shouted line is lowered along with its tags. The repeated two-letter block and the
    // filter word are dropped. The private message goes to no #orlos pane.
    Feed(":carl!c@h PRIVMSG #orlos :<B>HELLO</B>");
    Feed(":carl!c@h PRIVMSG #orlos :hahaha");
    Feed(":carl!c@h PRIVMSG #orlos :oh darn");
    Feed(":carl!c@h PRIVMSG anna :private words");
    // bob left by PART and zed by QUIT; both leave the member list, and dora's JOIN adds her.
    EXPECT_EQ(Members("#orlos"), QStringList({"anna", "carl", "dora"}));
    EXPECT_EQ(Pane("#orlos", ConversationPane), QStringList({"<carl> <b>hello</b>"}));
    const QStringList events = Pane("#orlos", EventPane);
    EXPECT_TRUE(events.contains("*** dora has joined #orlos"));
    EXPECT_TRUE(events.contains("*** bob has left #orlos"));
    // The quit event shows the nick with the prefix it had in the list, and the last event line is
    // coloured pure blue.
    EXPECT_TRUE(events.contains("*** @zed has quit IRC"));
    const TChatLine& quit = chat->FindRichEdit("#orlos", EventPane)->last();
    EXPECT_EQ(ChatColourRgb(quit.Colour), 0x0000FFu);
}

// A line is dropped as a repeat only when the pane already holds ten lines and the same text
// stands among its last ten.
TEST_F(ChatFrontEnd, RepeatsAreDroppedOnlyWithinTheLastTenLinesOfAFullPane) {
    Online();
    const QString c = "#orlos";
    chat->AddLineToDisplay(c, "same", ConversationPane);
    chat->AddLineToDisplay(c, "same", ConversationPane); // fewer than ten lines: shown
    EXPECT_EQ(Pane(c, ConversationPane).size(), 2);
    for (int i = 0; i < 8; ++i)
        chat->AddLineToDisplay(c, QString("line %1").arg(i), ConversationPane);
    chat->AddLineToDisplay(c, "same", ConversationPane); // among the last ten: dropped
    EXPECT_EQ(Pane(c, ConversationPane).size(), 10);
    chat->AddLineToDisplay(c, "line 9", ConversationPane);
    chat->AddLineToDisplay(c, "line 10", ConversationPane);
    chat->AddLineToDisplay(c, "same",
                           ConversationPane); // both copies now out of the last ten: shown
    EXPECT_EQ(Pane(c, ConversationPane).last(), "same");

    // The pane keeps at most MaxPaneLines, dropping the oldest. After 500 more lines the first is
    // "n 300" and the last "n 499", so the cap holds 200 lines.
    for (int i = 0; i < 500; ++i)
        chat->AddLineToDisplay(c, QString("n %1").arg(i), ConversationPane);
    const QStringList pane = Pane(c, ConversationPane);
    EXPECT_EQ(pane.size(), TChatFrontEnd::MaxPaneLines);
    EXPECT_EQ(pane.last(), "n 499");
    EXPECT_EQ(pane.first(), "n 300");
    // A page that does not exist is ignored.
    chat->AddLineToDisplay("#nowhere", "x", EventPane); // no page: nothing, no crash
}

TEST_F(ChatFrontEnd, TheCommandBox) {
    Online();
    // Plain text goes to the current channel with PRIVMSG. /msg and /quit become IRC commands. Any
    // other slash line goes out raw without its slash, as typed. CR and LF become spaces.
    struct Case {
        const char* Input;
        Lines Sent;
        const char* Shown; // last line of the conversation pane, or nullptr
    } cases[] = {
        {"/msg bob two words", {"PRIVMSG bob :two words"}, "Message to <bob> two words"},
        {"/join #abc", {"join #abc"}, nullptr},
        {"/quit see you", {"QUIT :see you"}, nullptr},
        {"/Msg bob x", {"Msg bob x"}, nullptr}, // words compare with case
        {"hello all", {"PRIVMSG #orlos :hello all"}, "<anna> hello all"},
        {"/raw\rline\nQUIT", {"raw line QUIT"}, nullptr}, // no second line can be started
    };
    for (const Case& c : cases) {
        // Cleared per case, so shown.value(0) is the first line this input added.
        shown.clear();
        chat->CommandEntered(QString::fromUtf8(c.Input));
        EXPECT_EQ(wire->TakeSent(), c.Sent) << c.Input;
        if (c.Shown)
            EXPECT_EQ(shown.value(0), "#orlos 2 " + QString::fromUtf8(c.Shown)) << c.Input;
        else
            EXPECT_TRUE(shown.isEmpty()) << c.Input;
    }
    // Leaving the home channel sends PART and closes its page. The conversation page that /msg
    // opened for bob stays.
    chat->LeaveChannel("#orlos");
    EXPECT_EQ(wire->TakeSent(), Lines({"PART #orlos"}));
    EXPECT_EQ(chat->PageNames(), QStringList({"bob"})); // the conversation /msg opened stays
    // With the home channel left, plain text is sent nowhere.
    chat->CommandEntered("anyone?");
    EXPECT_TRUE(wire->TakeSent().isEmpty());
}

TEST_F(ChatFrontEnd, JoiningFromTheDialogLowersAndPrefixes) {
    Online();
    // The dialog's name is lowered and given a leading #, then joined with the key. The page opens
    // at once.
    chat->JoinChannel("MP3");
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos", "#mp3"}));
    EXPECT_EQ(wire->TakeSent(), Lines({"JOIN #mp3 quelmarv"}));
    Feed(":anna!u@h JOIN :#mp3");
    // The current channel moves to #mp3 only when the server's JOIN for it arrives.
    EXPECT_EQ(chat->CurrentChannel(), "#mp3");
    // A names reply adds to the channel it names, not to the current one.
    Feed(":irc.one 353 anna = #orlos :late");
    EXPECT_TRUE(Members("#orlos").contains("late")); // names go to the channel they name
    EXPECT_FALSE(Members("#mp3").contains("late"));
}

TEST_F(ChatFrontEnd, ReconnectsOnDisconnectOnDisconTextAndAfterTenTicks) {
    Online();
    // Ten ticks while connected change nothing.
    for (int i = 0; i < 12; ++i)
        chat->CheckConnectionTimeOut();
    // The timer check only writes its state to the hidden log while connected; it opens nothing.
    EXPECT_EQ(wire->Opens, 1);
    EXPECT_EQ(chat->HiddenLog().last(), "TimerChatTimeOut.Enabled  :Connected  :");

    // A server text about a disconnection starts a new attempt at once.
    Feed(":irc.one 372 anna :- server will DISCONnect you");
    // A 372 line containing DISCON, in any case, opens a new attempt at once and empties the
    // member list.
    EXPECT_EQ(wire->Opens, 2);
    EXPECT_TRUE(Members("#orlos").isEmpty());

    // A connection that closes right after its attempt is left to the ticks...
    wire->OnClosed(1);
    EXPECT_EQ(wire->Opens, 2);
    for (int i = 0; i < TChatFrontEnd::TimeOutTicks - 1; ++i)
        chat->CheckConnectionTimeOut();
    EXPECT_EQ(wire->Opens, 2);
    chat->CheckConnectionTimeOut();
    EXPECT_EQ(wire->Opens, 3);

    // ...one that ends later is replaced at once, unless the chat was stopped.
    wire->OnConnected(0);
    // The event loop runs past MinReconnectMs, so the close that follows counts as late and is
    // retried at once.
    SpinFor(TChatFrontEnd::MinReconnectMs + 100);
    wire->OnClosed(1);
    EXPECT_EQ(wire->Opens, 4);
    // After Stop, no number of ticks opens another attempt.
    chat->Stop();
    for (int i = 0; i < 2 * TChatFrontEnd::TimeOutTicks; ++i)
        chat->CheckConnectionTimeOut();
    EXPECT_EQ(wire->Opens, 4);
}

TEST_F(ChatFrontEnd, AnOutageIsToldOnceAndEndsWithTheNextLogin) {
    chat->StartChat();
    const QString tried = "Logging in to chat server (irc.one)...";
    const QString outage = "*** No chat server can be reached. Still trying in the background...";
    // Refused at once, then twenty-five attempts that time out: the page says so once.
    wire->OnClosed(1);
    for (int i = 0; i < 25 * TChatFrontEnd::TimeOutTicks; ++i)
        chat->CheckConnectionTimeOut();
    EXPECT_EQ(wire->Opens, 26); // the retries go on
    // The pane shows the first attempt line and the outage notice once, while the hidden log
    // records 25 attempt lines.
    EXPECT_EQ(Pane("#orlos", EventPane), QStringList({tried, outage}));
    EXPECT_EQ(chat->HiddenLog().filter(tried).size(), 25);

    // A login ends the outage and says so; a later one is told again.
    wire->OnConnected(0);
    Feed(":irc.one 001 anna :Welcome");
    // The login announces the connection and clears OutageTold, so a later outage is announced
    // anew.
    EXPECT_EQ(Pane("#orlos", EventPane).last(), "*** Connected to chat server (irc.one)");
    EXPECT_FALSE(chat->OutageTold());
    wire->OnClosed(1);
    // Runs pending events once, so the close is handled before the ticks start.
    SpinFor(0);
    for (int i = 0; i < 2 * TChatFrontEnd::TimeOutTicks; ++i)
        chat->CheckConnectionTimeOut();
    // The second outage adds a second copy of the notice to the pane.
    EXPECT_EQ(Pane("#orlos", EventPane).filter(outage).size(), 2);
}

TEST_F(ChatFrontEnd, LinesTypedWithoutAServerAreNotSentAndSaySo) {
    // StartChat has opened an attempt, but without a login nothing is sent.
    chat->StartChat(); // connecting, not logged on yet
    chat->SetCurrentChannel("#orlos");
    for (const char* input : {"hello all", "/msg bob hi", "/join #abc"}) {
        shown.clear();
        chat->CommandEntered(QString::fromUtf8(input));
        // Each kind of input, whether plain text, /msg or a raw command, is refused with the same
        // notice carrying the typed text. The notice goes to the event pane, not the conversation.
        EXPECT_EQ(shown, QStringList({"#orlos 1 *** Not sent, no chat server is connected: " +
                                      QString::fromUtf8(input)}))
            << input;
    }
    EXPECT_TRUE(Pane("#orlos", ConversationPane).isEmpty());
    EXPECT_TRUE(wire->TakeSent().isEmpty());
}

TEST_F(ChatFrontEnd, NickRegistrationNoticesAreTold) {
    Online();
    // The notices are matched without regard to case. "is now registered" is told as success and
    // "is already registered" as failure, each through one ShowMessage call on the user interface.
    Feed(":NickServ!s@services NOTICE anna :Nick anna IS NOW REGISTERED under account anna");
    Feed(":NickServ!s@services NOTICE anna :Nick anna is already registered");
    QStringList told;
    for (const FakeUserInterface::Call& c : ui.calls)
        told.append(c.kind + ": " + c.args.value(0));
    EXPECT_EQ(told, QStringList({"ShowMessage: Registration of nick name succeeded",
                                 "ShowMessage: Registration of nick name failed"}));
}

// ---------------------------------------------------------------------------------------------
// The channel-list download

// Answers every request with one canned HTTP answer.
TEST_F(ChatFrontEnd, PrivateMessagesHaveAPageOfTheirOwnWithoutTakingTheCurrentOne) {
    Online();
    QSignalSpy activated(chat.get(), &TChatFrontEnd::PageActivated);
    // /msg opens a page for the person and puts the own line on it. The current channel stays
    // #orlos.
    chat->CommandEntered("/msg carol hello there");
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG carol :hello there"}));
    Feed(":carol!c@h PRIVMSG anna :hi anna");
    Feed(":dave!d@h PRIVMSG anna :who are you?");
    // A NOTICE from the server itself, with no nick!user@host prefix, opens no page.
    Feed(":irc.one NOTICE anna :server words"); // not a person: no page
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos", "carol", "dave"}));
    EXPECT_EQ(chat->CurrentChannel(), "#orlos");
    EXPECT_TRUE(activated.isEmpty()); // what is typed keeps going to #orlos
    EXPECT_EQ(Pane("carol", ConversationPane),
              QStringList({"<anna> hello there", "<carol> hi anna"}));
    // The console prints these as chat lines named by the nick.
    EXPECT_TRUE(shown.contains("carol 2 <carol> hi anna"));
    EXPECT_TRUE(shown.contains("dave 2 <dave> who are you?"));
    // Only the person's incoming line counts as unread. The own /msg line on carol's page adds
    // nothing.
    EXPECT_EQ(chat->Conversations().Unread("carol"), 1);
    EXPECT_EQ(chat->Conversations().Unread("dave"), 1);

    // /query shows the page; what is typed there goes to the person, every line of it.
    chat->CommandEntered("/query dave");
    EXPECT_EQ(chat->CurrentChannel(), "dave");
    EXPECT_TRUE(wire->TakeSent().isEmpty());
    for (int i = 0; i < 12; ++i)
        chat->CommandEntered("same");
    // On a person's page repeats are not dropped: all twelve identical lines are sent and shown.
    EXPECT_EQ(wire->TakeSent().size(), 12);
    EXPECT_EQ(Pane("dave", ConversationPane).count("<anna> same"), 12);
    // Leaving a person's page closes it but sends no PART.
    chat->LeaveChannel("dave");
    EXPECT_TRUE(wire->TakeSent().isEmpty()); // no PART for a person
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos", "carol"}));
    // /query of a channel opens no new page.
    chat->CommandEntered("/query #orlos");
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos", "carol"}));
}

TEST_F(ChatFrontEnd, AConversationKeepsItsHistoryAcrossARestart) {
    Online();
    chat->CommandEntered("/msg carol one");
    Feed(":carol!c@h PRIVMSG anna :two");
    // History is stored under the data folder, which is why a new front end on the same folder
    // finds it.
    const QString folder = chat->Conversations().Folder();
    EXPECT_TRUE(folder.startsWith(data.Path()));
    // Destroys the front end with its client and transport, so wire would dangle until it is set
    // again below.
    chat.reset();

    auto transport = std::make_unique<FakeIrcTransport>();
    // The pointer is taken before the move for the same reason as in the fixture.
    wire = transport.get();
    chat = std::make_unique<TChatFrontEnd>(settings,
                                           std::make_unique<TIRCClient>(std::move(transport)));
    chat->SetProgramDir(data.Path());
    chat->SetNickName("anna");
    // Always draws the first server, irc.one, which Online expects in its 001 line.
    chat->SetRandomSource([](quint32) { return 0u; });
    Online();
    Feed(":carol!c@h PRIVMSG anna :three");
    const QList<TChatLine>* pane = chat->FindRichEdit("carol", ConversationPane);
    ASSERT_TRUE(pane);
    // The page is rebuilt from history before the new line: two stored lines plus the one just
    // received.
    EXPECT_EQ(Pane("carol", ConversationPane),
              QStringList({"<anna> one", "<carol> two", "<carol> three"}));
    // Lines loaded from history carry the time they were stored.
    EXPECT_TRUE(pane->at(0).Time.isValid()); // earlier lines carry their time
    EXPECT_EQ(chat->Conversations().Lines("carol").size(), 3);
}

TEST_F(ChatFrontEnd, ThePeerRouteOfAConversationDecidesWhereTheAnswerGoes) {
    chat->SetNickName("anna");
    chat->SetPeerPages(true);
    QStringList peerSent;
    QString refusal; // what the peer sender answers
    // The sender records the message and stores the own line as a Peer line only when refusal is
    // empty. It returns refusal either way, and the front end shows a non-empty refusal instead of
    // the line.
    chat->SetPeerSender([&](const QString& nick, const QString& text) {
        if (refusal.isEmpty()) {
            peerSent << nick + " " + text;
            chat->Conversations().Append(nick, true, TConversationLine::Peer, text);
        }
        return refusal;
    });
    // A peer's message opens its page with the line, without taking the current one.
    chat->Conversations().Append("bob", false, TConversationLine::Peer, "psst");
    EXPECT_EQ(chat->PageNames(), QStringList({"bob"}));
    EXPECT_EQ(Pane("bob", ConversationPane), QStringList({"<bob> psst"}));
    chat->Conversations().Append("bob", false, TConversationLine::Peer, "again");
    EXPECT_EQ(Pane("bob", ConversationPane), QStringList({"<bob> psst", "<bob> again"}));

    // No chat server is needed for the answer: it goes as a peer message.
    chat->SetCurrentChannel("bob");
    chat->CommandEntered("hi bob");
    EXPECT_EQ(peerSent, QStringList({"bob hi bob"}));
    EXPECT_EQ(Pane("bob", ConversationPane).last(), "<anna> hi bob");
    refusal = "bob is not online";
    chat->CommandEntered("lost");
    // The refusal text is shown in the conversation as a notice with the typed text after it.
    EXPECT_EQ(Pane("bob", ConversationPane).last(), "*** Not sent, bob is not online: lost");
    refusal.clear();

    // Once the person answers by IRC, so does the user; an IRC query never goes as a peer
    // message.
    Online();
    wire->TakeSent();
    // An answer over IRC switches bob's route to IRC, so the next line typed on his page goes as
    // PRIVMSG.
    Feed(":bob!b@h PRIVMSG anna :on irc now");
    chat->SetCurrentChannel("bob");
    chat->CommandEntered("fine");
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG bob :fine"}));
    // /query with text opens carol's page and sends the text by IRC. Later lines there follow the
    // same route.
    chat->CommandEntered("/query carol first");
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG carol :first"}));
    chat->CommandEntered("second");
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG carol :second"}));
    // Of all the lines typed, only the first answer to bob went by the peer sender.
    EXPECT_EQ(peerSent.size(), 1);
    // The console's own lines stay as they were: no page for a peer there.
    chat->SetPeerPages(false);
    // With peer pages off, a stored peer line opens no page.
    chat->Conversations().Append("dan", false, TConversationLine::Peer, "hello");
    EXPECT_FALSE(chat->PageNames().contains("dan"));
}

TEST_F(ChatFrontEnd, HistoryNamesEachOwnLineByTheRouteItWentBy) {
    // The chat server renamed us; peer messages still went out under the network nick.
    chat->SetPeerPages(true);
    chat->LoadUglyWords();
    chat->StartChat();
    wire->OnConnected(0);
    Feed(":irc.one 001 anna :Welcome");
    // The server renames the user to anna_.
    Feed(":anna!u@h NICK :anna_");
    chat->Conversations().Append("bob", true, TConversationLine::Peer, "by peer");
    chat->Conversations().Append("bob", true, TConversationLine::Chat, "by irc");
    // Leaving and reopening the page rebuilds it from history. Each own line is then named by its
    // route: the network nick for Peer lines, the current IRC nick for Chat lines.
    chat->LeaveChannel("bob");
    chat->OpenConversation("bob", true);
    EXPECT_EQ(Pane("bob", ConversationPane), QStringList({"<anna> by peer", "<anna_> by irc"}));
}

TEST_F(ChatFrontEnd, TypedJoinAndPartOpenAndCloseTabsLikeTheButtons) {
    Online();
    QSignalSpy added(chat.get(), &TChatFrontEnd::PageAdded);
    QSignalSpy removed(chat.get(), &TChatFrontEnd::PageRemoved);
    // The typed /join goes out raw. The page opens only when the server's JOIN arrives, and it
    // becomes current.
    chat->CommandEntered("/join #rainfans");
    EXPECT_EQ(wire->TakeSent(), Lines({"join #rainfans"}));
    Feed(":anna!u@h JOIN :#rainfans");
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos", "#rainfans"}));
    EXPECT_EQ(chat->CurrentChannel(), "#rainfans");
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(Pane("#rainfans", EventPane).contains("*** Joined channel #rainfans"));

    chat->CommandEntered("/part #rainfans");
    // The page closes on the server's PART for the user, and PageRemoved carries the channel's
    // name.
    Feed(":anna!u@h PART #rainfans :bye");
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos"}));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][0].toString(), "#rainfans");
    // Someone else leaving closes nothing.
    Feed(":bob!b@h PART #orlos :bye");
    EXPECT_EQ(chat->PageNames(), QStringList({"#orlos"}));
}

TEST_F(ChatFrontEnd, TextForAPageGoesToThatPageWhicheverIsCurrent) {
    Online();
    chat->JoinChannel("#alpha");
    chat->JoinChannel("#beta");
    Feed(":anna!u@h JOIN :#alpha");
    Feed(":anna!u@h JOIN :#beta");
    wire->TakeSent();
    chat->SetCurrentChannel("#beta");
    // SayTo sends to the named page and shows the own line there without changing the current
    // channel.
    EXPECT_TRUE(chat->SayTo("#alpha", "for alpha"));
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG #alpha :for alpha"}));
    EXPECT_EQ(Pane("#alpha", ConversationPane).last(), "<anna> for alpha");
    EXPECT_EQ(chat->CurrentChannel(), "#beta");
    // For a nick without a page, SayTo opens a conversation and sends.
    EXPECT_TRUE(chat->SayTo("erin", "hello erin")); // a conversation opens when needed
    EXPECT_EQ(wire->TakeSent(), Lines({"PRIVMSG erin :hello erin"}));
    EXPECT_EQ(chat->CurrentChannel(), "#beta");
    // A channel without a page is refused, and nothing is sent.
    EXPECT_FALSE(chat->SayTo("#gamma", "nobody hears"));
    EXPECT_TRUE(wire->TakeSent().isEmpty());
}

// Serves a single canned answer on localhost for the download tests.
class TinyWebServer {
public:
    explicit TinyWebServer(QByteArray answer) : m_answer(std::move(answer)) {
        // Port 0 lets the system pick a free port; Url reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // Answers only once one read holds the blank line that ends the request
                    // headers. It then counts the request, writes the answer and closes.
                    if (!s->readAll().contains("\r\n\r\n")) return;
                    ++Requests;
                    s->write(m_answer);
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString Url() const {
        return QString("http://127.0.0.1:%1/channels.txt").arg(m_server.serverPort());
    }
    int Requests = 0;

private:
    QByteArray m_answer;
    QTcpServer m_server;
};

// Builds an HTTP/1.0 answer whose Content-Length is the body size and which closes the connection
// after the body.
QByteArray HttpAnswer(const QByteArray& status, const QByteArray& body) {
    return "HTTP/1.0 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A successful download replaces the join list and rewrites channels.txt with CRLF endings. An
// error status, a body of blank lines or an answer that is no HTTP keep both the list and the
// file.
TEST_F(ChatFrontEnd, ChannelListDownload) {
    struct Case {
        const char* Name;
        QByteArray Answer;
        QStringList List; // the Join list afterwards
        QByteArray File;  // channels.txt afterwards
    } cases[] = {
        {"success replaces",
         HttpAnswer("200 OK", "#new\n#other\n"),
         {"#new", "#other"},
         "#new\r\n#other\r\n"},
        {"error status keeps",
         HttpAnswer("404 Not Found", "#gone\n"),
         {"#orlos", "#mp3"},
         "#orlos\r\n#mp3\r\n"},
        {"empty body keeps",
         HttpAnswer("200 OK", "\r\n \r\n"),
         {"#orlos", "#mp3"},
         "#orlos\r\n#mp3\r\n"},
        {"broken answer keeps", "garbage", {"#orlos", "#mp3"}, "#orlos\r\n#mp3\r\n"},
    };
    for (const Case& c : cases) {
        // The file is restored each round, because the success case rewrites it.
        data.Write("channels.txt", "#orlos\r\n#mp3\r\n");
        TinyWebServer web(c.Answer);
        TChatFrontEnd front(settings,
                            std::make_unique<TIRCClient>(std::make_unique<FakeIrcTransport>()));
        front.SetProgramDir(data.Path());
        front.SetChannelListUrl(web.Url());
        // InitializeChatSettings reads the join list and starts the download from the URL set
        // before it.
        front.InitializeChatSettings();
        ASSERT_TRUE(WaitUntil([&] { return web.Requests == 1; })) << c.Name;
        // After the single request the loop runs for a further 300 ms, so the answer is handled
        // before the list and file are checked.
        SpinFor(300);
        EXPECT_EQ(front.ChannelList(), c.List) << c.Name;
        EXPECT_EQ(ReadFileBytes(data.File("channels.txt")), c.File) << c.Name;
    }
}

// ---------------------------------------------------------------------------------------------
// On a real IRC server

TEST(ChatOnIrcServer, ShowsAnotherUsersMessagesInTheHomeChannelThroughTheFilter) {
    NgircdServer server;
    // The test fails with this message when the server program is not found.
    ASSERT_FALSE(server.Program.isEmpty()) << "ngircd is not installed";
    ASSERT_TRUE(server.Ready());

    TempDataFolder data;
    data.Write("servers.ini", server.ServersIni());
    data.Write("channels.txt", "#orlos\r\n");
    TIniFile settings(data.File("Quaver.ini"));
    // No transport is passed here, so this front end connects over the network to the local
    // server.
    TChatFrontEnd chat(settings);
    chat.SetProgramDir(data.Path());
    chat.SetNickName("anna");
    chat.LoadUglyWords();
    chat.StartChat();
    auto joined = [&] {
        return Texts(chat.FindRichEdit("#orlos", EventPane)).contains("*** Joined channel #orlos");
    };
    // Waits until the own JOIN shows, so bob joins a channel that anna is already in.
    ASSERT_TRUE(WaitUntil(joined));

    TIRCClient bob;
    bob.SetNick("bob");
    bob.SetServer("127.0.0.1");
    bob.SetPort(QByteArray::number(server.Port()));
    bool bobIn = false;
    QObject::connect(&bob, &TIRCClient::OnJoined, &bob, [&](TChannel*) { bobIn = true; });
    bob.Connect();
    ASSERT_TRUE(WaitUntil([&] { return bob.State() == TIRCState::Connected; }));
    // bob joins with the same key the front end uses for the home channel.
    bob.Join("#orlos", "quelmarv");
    ASSERT_TRUE(WaitUntil([&] { return bobIn; }));
    // Waits until anna's member list holds bob, so his messages are not sent before she sees him
    // in the channel.
    ASSERT_TRUE(
        WaitUntil([&] { return chat.FindListBox("#orlos")->stringList().contains("bob"); }));

    // The shout is lowered. "lolololol" is a repeated two-letter block and "nooooo" has a run of
    // four equal letters, so both are dropped. The greeting is repeated once.
    for (const QByteArray& text :
         {QByteArray("hi anna"), QByteArray("LOOK AT THIS"), QByteArray("lolololol"),
          QByteArray("nooooo"), QByteArray("hi anna"), QByteArray("last one")})
        bob.Say("#orlos", text);
    auto conversation = [&] { return Texts(chat.FindRichEdit("#orlos", ConversationPane)); };
    // The last line arriving shows the earlier ones have been handled, since IRC keeps their
    // order.
    ASSERT_TRUE(WaitUntil([&] { return conversation().contains("<bob> last one"); }));
    // Fewer than ten lines: the repeated greeting is still shown.
    EXPECT_EQ(conversation(), QStringList({"<bob> hi anna", "<bob> look at this", "<bob> hi anna",
                                           "<bob> last one"}));

    for (int i = 0; i < 10; ++i)
        bob.Say("#orlos", "line " + QByteArray::number(i));
    bob.Say("#orlos", "line 3");
    bob.Say("#orlos", "the end");
    ASSERT_TRUE(WaitUntil([&] { return conversation().contains("<bob> the end"); }));
    EXPECT_EQ(conversation().count("<bob> line 3"), 1);

    // bob's QUIT shows as an event on the home channel before the chat is stopped.
    bob.Quit("bye");
    ASSERT_TRUE(WaitUntil([&] {
        return Texts(chat.FindRichEdit("#orlos", EventPane)).contains("*** bob has quit IRC");
    }));
    chat.Stop();
}

// The console front end of the program itself, on the same kind of server: the home channel's
// lines arrive as chat events, and say, join and part act as the Chat tab would.
TEST(ChatOnIrcServer, HeadlessClientTalksInTheHomeChannel) {
    NgircdServer server;
    ASSERT_FALSE(server.Program.isEmpty()) << "ngircd is not installed";
    ASSERT_TRUE(server.Ready());
    // The console program is started as a separate process; it must be built before the test runs.
    const QString program = BuiltProgram("quaver");
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << "build the quaver program first";

    TempFolder home;
    // The home folder gets its settings, with the nick, and a server list naming only the local
    // server, which the program reads on start.
    home.Write("Quaver.ini", "[Options]\nNickName=anna\nNickNamePwd=pw\nConnectionType=6\n"
                             "BaseDir=" +
                                 home.Path().toUtf8() + "\nFirstTime=0\nAcceptTerms=1\n");
    home.Write("servers.ini", "n0=Random EFnet serverSERVER:127.0.0.1:" +
                                  QByteArray::number(server.Port()) + "GROUP:EFnet\r\n");
    QProcess quaver;
    quaver.setProgram(program);
    // Its own search port, never the one of a test running beside it.
    quaver.setArguments({"--headless", "--home", home.Path(), "--bind", "127.0.31.5"});
    QList<QByteArray> out;
    // Output is collected line by line, trimmed, so lines compare without their endings.
    QObject::connect(&quaver, &QProcess::readyReadStandardOutput, [&] {
        while (quaver.canReadLine())
            out.append(quaver.readLine().trimmed());
    });
    quaver.start();
    ASSERT_TRUE(quaver.waitForStarted(5000));
    // Each expected line may take up to ten seconds to appear.
    auto saw = [&](const QByteArray& line) {
        return WaitUntil([&] { return out.contains(line); }, 10000);
    };
    // The console prints each chat line as "chat", the page name and the text, separated by tabs.
    ASSERT_TRUE(saw("chat\t#orlos\t*** Joined channel #orlos"));

    TIRCClient bob;
    bob.SetNick("bob");
    bob.SetServer("127.0.0.1");
    bob.SetPort(QByteArray::number(server.Port()));
    QList<QByteArray> heard;
    QObject::connect(
        &bob, &TIRCClient::OnMessage, &bob,
        [&](TUser* u, TChannel*, const QByteArray& text) { heard.append(u->Nick + " " + text); });
    bool bobIn = false;
    QObject::connect(&bob, &TIRCClient::OnJoined, &bob, [&](TChannel*) { bobIn = true; });
    bob.Connect();
    ASSERT_TRUE(WaitUntil([&] { return bob.State() == TIRCState::Connected; }));
    bob.Join("#orlos", "quelmarv");
    ASSERT_TRUE(WaitUntil([&] { return bobIn; }));
    ASSERT_TRUE(saw("chat\t#orlos\t*** bob has joined #orlos"));

    bob.Say("#orlos", "STOP SHOUTING");
    bob.Say("#orlos", "blahblahblah");
    bob.Say("#orlos", "<i>plain</i>");
    // The tagged line is kept as it stands; waiting for it shows the earlier two were handled.
    ASSERT_TRUE(saw("chat\t#orlos\t<bob> <i>plain</i>"));
    EXPECT_TRUE(out.contains("chat\t#orlos\t<bob> stop shouting"));
    EXPECT_FALSE(out.contains("chat\t#orlos\t<bob> blahblahblah"));

    // Console commands are tab-separated lines on standard input. A say that starts with a slash
    // is handled like the command box.
    quaver.write("say\thi bob\nsay\t/msg bob psst\njoin\tMP3\n");
    ASSERT_TRUE(WaitUntil([&] { return heard.contains("anna psst"); }));
    EXPECT_TRUE(heard.contains("anna hi bob"));
    ASSERT_TRUE(saw("chat\t#mp3\t*** Joined channel #mp3"));
    // Joining also prints a channel line marking the page open.
    EXPECT_TRUE(out.contains("channel\t#mp3\topen"));

    // The answer to /msg is a chat line named by the nick, and it is kept.
    bob.Say("anna", "psst back");
    ASSERT_TRUE(saw("chat\tbob\t<bob> psst back"));
    // Text for #orlos reaches #orlos though #mp3 was joined last.
    quaver.write("sayto\t#orlos\tfor the home channel\nchannels\n");
    ASSERT_TRUE(WaitUntil([&] { return heard.contains("anna for the home channel"); }));
    ASSERT_TRUE(saw("end\tchannels"));
    EXPECT_TRUE(out.contains("channel\t#orlos\topen"));
    quaver.write("say\t/part #mp3\n");
    // Parting through say prints the page as closed.
    ASSERT_TRUE(saw("channel\t#mp3\tclosed"));
    quaver.write("quit\n");
    ASSERT_TRUE(quaver.waitForFinished(10000));
    // quit ends the program with exit code 0.
    EXPECT_EQ(quaver.exitCode(), 0);
    bob.Disconnect(true);

    // The next run lists the conversation from its history.
    out.clear();
    // A second run on the same home folder must find the stored conversation.
    quaver.setArguments({"--headless", "--home", home.Path(), "--bind", "127.0.31.5"});
    quaver.start();
    ASSERT_TRUE(quaver.waitForStarted(5000));
    quaver.write("conversations\nhistory\tbob\nquit\n");
    ASSERT_TRUE(quaver.waitForFinished(10000));
    // Lines left in the buffer after the process ends are read here as well.
    while (quaver.canReadLine())
        out.append(quaver.readLine().trimmed());
    QList<QByteArray> history;
    for (const QByteArray& line : out) {
        if (!line.startsWith("history\t")) continue;
        QList<QByteArray> f = line.split('\t');
        ASSERT_EQ(f.size(), 6) << line.toStdString();
        // The third field is the time the line was stored; it is checked for ISO form and then
        // removed, because it differs from run to run.
        EXPECT_TRUE(QDateTime::fromString(QString::fromLatin1(f[2]), Qt::ISODate).isValid());
        f.removeAt(2);
        history.append(f.join('\t'));
    }
    // Both stored lines went by the chat route, one outgoing and one incoming.
    EXPECT_EQ(history, QList<QByteArray>(
                           {"history\tbob\tout\tchat\tpsst", "history\tbob\tin\tchat\tpsst back"}));
    // conversations lists bob's conversation with the number 0 after his name.
    EXPECT_TRUE(out.contains("conversation\tbob\t0"));
    EXPECT_TRUE(out.contains("end\thistory"));
}

} // namespace
