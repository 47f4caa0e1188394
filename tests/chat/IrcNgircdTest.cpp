// The IRC client against a real ngircd started on loopback for each test.
#include "chat/IRCClient.h"
#include "chat/IrcTestSupport.h"
#include "common/TestUtil.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

// Keeps the lines that start with head, in their order, so a test can compare all NICK commands
// sent as one list.
QList<QByteArray> Starting(const QList<QByteArray>& lines, const QByteArray& head) {
    QList<QByteArray> found;
    for (const QByteArray& l : lines) {
        if (l.startsWith(head)) found.append(l);
    }
    return found;
}

// Port 0 lets the system pick an unused loopback port; the probe closes it on return, so the
// caller can bind that port.
quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Looks only in these folders, sbin ones included; an empty result means the program is not
// installed.
QString FindProgram(const QString& name) {
    return QStandardPaths::findExecutable(
        name, {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"});
}

// True when something listens on the port within 200 ms; abort drops the probe connection at once.
// Polled by WaitUntil until a started server is up.
bool PortAccepts(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = probe.waitForConnected(200);
    probe.abort();
    return ok;
}

// One ngircd in the foreground on a free loopback port, stopped with the test.
class Ngircd {
public:
    explicit Ngircd(const QByteArray& limits = {}) : m_port(FreePort()) {
        const QString conf = m_folder.Write(
            "ngircd.conf", "[Global]\nName = irc.test\nInfo = Quaver test server\n"
                           "Listen = 127.0.0.1\nPorts = " +
                               QByteArray::number(m_port) +
                               "\nMotdPhrase = Welcome to the test server\n"
                               "[Limits]\nMaxPenaltyTime = 0\n" +
                               limits + "\n[Options]\nPAM = no\nDNS = no\nIdent = no\n");
        const QString program = FindProgram("ngircd");
        // Without ngircd the object stays not ready; START_SERVER then fails with a clear message
        // instead of a timeout.
        if (program.isEmpty()) return;
        m_process.setProgram(program);
        // -n keeps the server in the foreground so QProcess owns it and the destructor can stop
        // it.
        m_process.setArguments({"-n", "-f", conf});
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        // Ready only when the process started within five seconds and its port then accepts
        // connections.
        m_ready = m_process.waitForStarted(5000) && WaitUntil([&] { return PortAccepts(m_port); });
    }
    // Asks the server to end, kills it after three seconds, then waits once more so the process is
    // reaped before the config folder goes.
    ~Ngircd() {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) m_process.kill();
        m_process.waitForFinished(1000);
    }
    bool Ready() const { return m_ready; }
    quint16 Port() const { return m_port; }

private:
    // Declared first, so it exists when the constructor body writes into it, and is destroyed
    // last, after the server has stopped.
    TempFolder m_folder;
    quint16 m_port;
    QProcess m_process;
    bool m_ready = false;
};

// One user of the test network: a client of its own and the log of its events and sends.
struct Peer {
    // Irc is declared before Log, so the log attaches to a client that already exists; Sent
    // collects, in order, every line the client reports through OnSend, such as "NICK alice". The
    // alternative nick is the nick plus '_'.
    Peer(const QByteArray& nick, quint16 port)
        : Irc(std::make_unique<TIRCClient>()), Log(Irc.get(), false, false) {
        Irc->SetNick(nick);
        Irc->SetAltNick(nick + "_");
        Irc->SetServer("127.0.0.1");
        Irc->SetPort(QByteArray::number(port));
        QObject::connect(Irc.get(), &TIRCClient::OnSend, Irc.get(),
                         [this](const QByteArray& line) { Sent.append(line); });
    }
    // Returns false when the client has not reached Connected within WaitUntil's wait.
    bool LogOn() {
        Irc->Connect();
        return WaitUntil([&] { return Irc->State() == TIRCState::Connected; });
    }
    // Success means the log holds the exact line "Joined <channel>", the client's own event for
    // that channel.
    bool JoinAndWait(const QByteArray& channel, const QByteArray& key = {}) {
        Irc->Join(channel, key);
        return WaitUntil([&] { return Log.Has("Joined " + channel); });
    }
    // Waits for an event line starting with head (and ending with tail, when given).
    bool Saw(const QByteArray& head, const QByteArray& tail = {}, int ms = 5000) {
        return WaitUntil([&] { return Find(head, tail) >= 0; }, ms);
    }
    // Index of the first log line matching both ends, -1 if none; an empty tail matches any
    // ending.
    int Find(const QByteArray& head, const QByteArray& tail = {}) const {
        for (int i = 0; i < Log.Lines.size(); ++i) {
            const QByteArray& l = Log.Lines.at(i);
            if (l.startsWith(head) && l.endsWith(tail)) return i;
        }
        return -1;
    }
    // -1 when the channel is unknown or the nick is not a member, otherwise that member's flag
    // bits.
    int Flags(const QByteArray& channel, const QByteArray& nick) {
        TChannel* ch = Irc->Channels().Get(channel);
        const int i = ch ? ch->IndexOfMember(nick) : -1;
        return i < 0 ? -1 : ch->MemberFlags(i);
    }

    std::unique_ptr<TIRCClient> Irc;
    IrcEventLog Log;
    QList<QByteArray> Sent;
};

// A macro, not a function, because ASSERT only returns from the enclosing test; the install check
// comes before Ready so a missing ngircd is reported as such rather than as a server that never
// came up.
#define START_SERVER(server, ...)                                                                  \
    Ngircd server{__VA_ARGS__};                                                                    \
    ASSERT_FALSE(FindProgram("ngircd").isEmpty()) << "ngircd is not installed";                    \
    ASSERT_TRUE(server.Ready())

// Registration sends NICK then USER, the connected state is reported before the welcome, a key set
// by one user blocks a join without it (475), and a voice set by the operator shows in the others'
// member lists.
TEST(IrcNgircd, RegistersJoinsWithKeyAndReadsNames) {
    START_SERVER(server);
    Peer alice("alice", server.Port());
    ASSERT_TRUE(alice.LogOn());
    EXPECT_EQ(alice.Irc->Server(), "irc.test");
    ASSERT_GE(alice.Sent.size(), 2);
    EXPECT_EQ(alice.Sent[0], "NICK alice");
    EXPECT_TRUE(alice.Sent[1].startsWith("USER username ") &&
                alice.Sent[1].endsWith(" 127.0.0.1 :Real name"))
        << alice.Sent[1].data();
    EXPECT_TRUE(alice.Saw("System WELCOME alice :Welcome"));
    EXPECT_LT(alice.Log.Lines.indexOf("State 3"), alice.Find("System WELCOME"));

    ASSERT_TRUE(alice.JoinAndWait("#room"));
    // Joining also sends a MODE query for the channel, with a trailing blank in the line.
    EXPECT_TRUE(alice.Sent.contains("MODE #room ")); // the channel modes are asked for
    alice.Irc->SetMode("#room", "+k", "sesame");
    // The key is stored only once the server echoes the mode change, so the test polls.
    ASSERT_TRUE(WaitUntil([&] { return alice.Irc->Channels().Get("#room")->Key() == "sesame"; }));

    Peer bob("bob", server.Port());
    ASSERT_TRUE(bob.LogOn());
    bob.Irc->Join("#room");
    EXPECT_TRUE(bob.Saw("Error * 475 bob #room"));
    ASSERT_TRUE(bob.JoinAndWait("#room", "sesame"));
    EXPECT_TRUE(alice.Saw("Join bob #room"));
    alice.Irc->SetMode("#room", "+v", "bob");
    ASSERT_TRUE(WaitUntil([&] { return alice.Flags("#room", "bob") == mfVoice; }));

    Peer carol("carol", server.Port());
    ASSERT_TRUE(carol.LogOn());
    ASSERT_TRUE(carol.JoinAndWait("#room", "sesame"));
    // Carol learns alice's operator flag and bob's voice from the NAMES reply and the key
    // separately, so both are waited for before reading the channel.
    ASSERT_TRUE(carol.Saw("System NAMES #room :"));
    ASSERT_TRUE(WaitUntil([&] { return carol.Irc->Channels().Get("#room")->Key() == "sesame"; }));
    TChannel* room = carol.Irc->Channels().Get("#room");
    EXPECT_EQ(room->MemberCount(), 3);
    EXPECT_EQ(carol.Flags("#room", "alice"), mfOperator);
    EXPECT_EQ(carol.Flags("#room", "bob"), mfVoice);
    EXPECT_EQ(carol.Flags("#room", "carol"), 0);
    EXPECT_TRUE(room->Modes() & cmKey);
}

TEST(IrcNgircd, ChannelAndPrivateMessages) {
    START_SERVER(server);
    Peer alice("alice", server.Port()), bob("bob", server.Port());
    ASSERT_TRUE(alice.LogOn() && bob.LogOn());
    ASSERT_TRUE(alice.JoinAndWait("#room") && bob.JoinAndWait("#room"));

    alice.Irc->Say("#room", "hello room");
    EXPECT_TRUE(bob.Saw("Message alice ~username@127.0.0.1 #room hello room"));
    alice.Irc->Say("bob", "just you");
    EXPECT_TRUE(bob.Saw("Message alice ~username@127.0.0.1 - just you"));

    // Text with a line break stays one message and cannot smuggle a command.
    alice.Irc->Say("#room", "one\r\nQUIT :gone");
    // CR LF arrives as two blanks inside the text; the next message still getting through and no
    // Quit for alice show the connection went on as before.
    EXPECT_TRUE(bob.Saw("Message alice", "#room one  QUIT :gone"));
    alice.Irc->Say("#room", "still here");
    EXPECT_TRUE(bob.Saw("Message alice", "#room still here"));
    EXPECT_EQ(bob.Find("Quit alice"), -1);
}

TEST(IrcNgircd, AnswersServerPings) {
    // Tight ping limits make the server ping after five idle seconds; two PingPong events with the
    // client still connected show each ping was answered.
    START_SERVER(server, "PingTimeout = 5\nPongTimeout = 5");
    Peer alice("alice", server.Port());
    ASSERT_TRUE(alice.LogOn());
    // The server pings an idle client after five seconds and drops it when no PONG comes.
    ASSERT_TRUE(alice.Saw("PingPong", {}, 15000));
    EXPECT_TRUE(alice.Sent.contains("PONG :irc.test"));
    ASSERT_TRUE(WaitUntil([&] { return alice.Log.Lines.count("PingPong") == 2; }, 15000));
    EXPECT_EQ(alice.Irc->State(), TIRCState::Connected);
}

// With both nicks taken the client sends NICK for each once, sees two 433 errors and gives up; an
// OnNicksInUse handler may instead put a new nick into its reference argument, which then becomes
// both the current and the configured nick.
TEST(IrcNgircd, NickInUseTwiceFallsBackThenGivesUp) {
    START_SERVER(server);
    Peer first("taken1", server.Port()), second("taken2", server.Port());
    ASSERT_TRUE(first.LogOn() && second.LogOn());

    Peer late("taken1", server.Port());
    late.Irc->SetAltNick("taken2");
    late.Irc->Connect();
    ASSERT_TRUE(late.Saw("Error * 433 * taken2"));
    EXPECT_TRUE(WaitUntil([&] { return late.Irc->State() == TIRCState::Disconnected; }));
    EXPECT_EQ(Starting(late.Sent, "NICK"), (QList<QByteArray>{"NICK taken1", "NICK taken2"}));
    EXPECT_EQ(Starting(late.Log.Lines, "Error * 433").size(), 2);

    Peer helped("taken1", server.Port());
    helped.Irc->SetAltNick("taken2");
    QObject::connect(helped.Irc.get(), &TIRCClient::OnNicksInUse, helped.Irc.get(),
                     [](QByteArray& nick) { nick = "fresh"; });
    ASSERT_TRUE(helped.LogOn());
    EXPECT_EQ(helped.Irc->CurrentNick(), "fresh");
    EXPECT_EQ(helped.Irc->Nick(), "fresh");
}

// LeftBy in the log is 1 after a part and 2 after a kick; in every case the channel or member
// entry disappears from the affected clients.
TEST(IrcNgircd, PartKickAndQuitOfOthers) {
    START_SERVER(server);
    Peer alice("alice", server.Port()), bob("bob", server.Port()), carol("carol", server.Port());
    ASSERT_TRUE(alice.LogOn() && bob.LogOn() && carol.LogOn());
    ASSERT_TRUE(alice.JoinAndWait("#room") && bob.JoinAndWait("#room") &&
                carol.JoinAndWait("#room"));
    ASSERT_TRUE(alice.Saw("Join carol #room"));

    bob.Irc->Part("#room", "later");
    EXPECT_TRUE(bob.Saw("Parted #room 1"));
    EXPECT_TRUE(alice.Saw("Part bob #room later"));
    EXPECT_EQ(bob.Irc->Channels().Get("#room"), nullptr);
    EXPECT_EQ(alice.Flags("#room", "bob"), -1);

    alice.Irc->SendLine("KICK #room carol :behave");
    EXPECT_TRUE(carol.Saw("Kicked alice #room 2"));
    EXPECT_TRUE(alice.Saw("Kick alice carol #room behave"));
    EXPECT_EQ(carol.Irc->Channels().Get("#room"), nullptr);
    EXPECT_EQ(alice.Flags("#room", "carol"), -1);

    ASSERT_TRUE(bob.JoinAndWait("#room"));
    ASSERT_TRUE(alice.Saw("Join bob #room"));
    bob.Irc->Quit("bye now");
    ASSERT_TRUE(alice.Saw("Quit bob"));
    // The quit reason ends alice's Quit line, and bob vanishes from her user list as well as from
    // the channel.
    EXPECT_TRUE(alice.Log.Lines.at(alice.Find("Quit bob")).contains("bye now"));
    EXPECT_EQ(alice.Flags("#room", "bob"), -1);
    EXPECT_EQ(alice.Irc->Users().Get("bob"), nullptr);
    EXPECT_TRUE(bob.Saw("Disconnect"));
}

TEST(IrcNgircd, ChannelModeChangesReachEveryMember) {
    START_SERVER(server);
    Peer alice("alice", server.Port()), bob("bob", server.Port());
    ASSERT_TRUE(alice.LogOn() && bob.LogOn());
    ASSERT_TRUE(alice.JoinAndWait("#room"));
    alice.Irc->SetMode("#room", "+k", "sesame");
    ASSERT_TRUE(bob.JoinAndWait("#room", "sesame"));
    ASSERT_TRUE(WaitUntil([&] { return bob.Irc->Channels().Get("#room")->Key() == "sesame"; }));

    // Parameters are taken in order by the modes that need one: +o takes bob, +l takes 10 and -k
    // takes sesame.
    alice.Irc->SetMode("#room", "+ol-k", "bob 10 sesame");
    EXPECT_TRUE(bob.Saw("ChannelMode alice #room +ol-k"));
    EXPECT_TRUE(bob.Saw("Op alice #room bob"));
    for (Peer* p : {&alice, &bob}) {
        TChannel* room = p->Irc->Channels().Get("#room");
        ASSERT_TRUE(WaitUntil([&] { return room->Limit() == 10; }));
        EXPECT_EQ(p->Flags("#room", "bob"), mfOperator);
        EXPECT_EQ(room->Key(), "");
        EXPECT_TRUE(room->Modes() & cmLimit);
        EXPECT_FALSE(room->Modes() & cmKey);
    }
}

// VERSION is answered without any handler; setting suppress in OnCTCPQuery holds back only that
// answer, as the PING sent after it still gets one.
TEST(IrcNgircd, CtcpVersionAnsweredUnlessSuppressed) {
    START_SERVER(server);
    Peer alice("alice", server.Port()), bob("bob", server.Port());
    ASSERT_TRUE(alice.LogOn() && bob.LogOn());

    bob.Irc->Say("alice", "\x01VERSION\x01");
    EXPECT_TRUE(bob.Saw("CTCPReply alice - VERSION TIRCClient 1.01 (Quaver)"));
    EXPECT_TRUE(alice.Saw("CTCPQuery bob - VERSION"));

    QObject::connect(alice.Irc.get(), &TIRCClient::OnCTCPQuery, alice.Irc.get(),
                     [](TUser*, TChannel*, const QByteArray& command, const QByteArray&,
                        bool& suppress) { suppress = command == "VERSION"; });
    bob.Log.Lines.clear();
    bob.Irc->Say("alice", "\x01VERSION\x01");
    bob.Irc->Say("alice", "\x01PING 42\x01");
    // Answers come back in order, so once the PING answer is in, no VERSION answer is coming.
    EXPECT_TRUE(bob.Saw("CTCPReply alice - PING 42"));
    EXPECT_EQ(bob.Find("CTCPReply alice - VERSION"), -1);
}

TEST(IrcNgircd, ConnectsThroughSocks) {
    START_SERVER(server);
    const QString microsocks = FindProgram("microsocks");
    ASSERT_FALSE(microsocks.isEmpty()) << "microsocks is not installed";
    const quint16 socksPort = FreePort();
    QProcess socks;
    socks.start(microsocks, {"-i", "127.0.0.1", "-p", QString::number(socksPort)});
    ASSERT_TRUE(socks.waitForStarted(5000));
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(socksPort); }));

    Peer alice("alice", server.Port());
    alice.Irc->SetSocksServer("127.0.0.1");
    alice.Irc->SetSocksPort(QByteArray::number(socksPort));
    EXPECT_TRUE(alice.LogOn());
    // Stopped before bob tries, so his attempt meets a closed proxy port.
    socks.terminate();
    socks.waitForFinished(3000);

    // Without the proxy the same settings cannot reach the server: the proxy was in use.
    Peer bob("bob", server.Port());
    bob.Irc->SetSocksServer("127.0.0.1");
    bob.Irc->SetSocksPort(QByteArray::number(socksPort));
    bob.Irc->Connect();
    EXPECT_TRUE(bob.Saw("Disconnect"));
    EXPECT_EQ(bob.Irc->State(), TIRCState::Disconnected);
}

} // namespace
