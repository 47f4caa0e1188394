// The IRC client driven line by line through a transport the test controls.
#include "chat/IRCClient.h"
#include "chat/IrcTestSupport.h"
#include "common/TestUtil.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Lines = QList<QByteArray>;

// Drives a TIRCClient through a FakeIrcTransport: the tests feed server lines in, then check the
// events that IrcEventLog records and the lines the client writes back. The fixture keeps a raw
// pointer to the transport the client owns, so tests can act as the server. Its helpers build on
// each other. LogOn connects and drains the logon lines, Welcome adds the 001 that makes the
// client Connected, and InChannel also joins #chan and seeds its members through 353/366. A
// parameterized table covers single received lines, and the remaining tests cover numeric text,
// framing, nick fallback, outgoing lines, CTCP answers, record reference counts and the
// connection's lifecycle.
class IrcClient : public ::testing::Test {
protected:
    IrcClient() {
        // The client takes ownership of the transport, so the raw pointer must be read before the
        // move; it stays valid only while `client` lives.
        auto transport = std::make_unique<FakeIrcTransport>();
        wire = transport.get();
        client = std::make_unique<TIRCClient>(std::move(transport));
        // The nick "me" and alt nick "me2" are the values the fallback tests expect to see in NICK
        // lines.
        client->SetNick("me");
        client->SetAltNick("me2");
        client->SetServer("irc.test");
    }

    void LogOn() {
        // OnConnected(0) reports a successful connect (a nonzero code ends disconnected, as
        // FailedConnectEndsDisconnected shows). TakeSent then discards the PASS/NICK/USER lines,
        // so later checks see only new output.
        client->Connect();
        wire->OnConnected(0);
        wire->TakeSent();
    }
    void Welcome() {
        LogOn();
        // Either 001 or 375 moves the client from logging on to Connected.
        Feed(":irc.test 001 me :Welcome");
    }
    // Logged on and in #chan with the members me, op, voice and plain.
    void InChannel() {
        Welcome();
        // Our own JOIN creates the channel record, and op's JOIN stores op's host. The 353 reply
        // then sets flags from its '@' and '+' prefixes and adds voice and plain, which have no
        // host. Any replies sent are discarded so tests start with an empty wire.
        Feed(":me!u@here JOIN :#chan");
        Feed(":op!o@ophost JOIN :#chan");
        Feed(":irc.test 353 me = #chan :@me @op +voice plain");
        Feed(":irc.test 366 me #chan :End of /NAMES list.");
        wire->TakeSent();
    }
    // Appends CRLF for convenience; tests that exercise framing call wire->Feed with raw bytes
    // instead.
    void Feed(const QByteArray& line) { wire->Feed(line + "\r\n"); }

    // Returns nullptr once the client is no longer in #chan, and Flags dereferences it, so Flags
    // may only be used while the channel exists.
    TChannel* Chan() { return client->Channels().Get("#chan"); }
    int Flags(const QByteArray& nick) {
        const int i = Chan()->IndexOfMember(nick);
        // -1 marks a non-member, which keeps it distinct from 0, a member with no flags.
        return i < 0 ? -1 : Chan()->MemberFlags(i);
    }

    // Owned by `client` through the moved unique_ptr; never use it after `client` is reset.
    FakeIrcTransport* wire;
    std::unique_ptr<TIRCClient> client;
};

TEST_F(IrcClient, LogsOnInOrderAndGetsConnectedOnWelcome) {
    // With these arguments the log also records state changes, Connect and each sent and received
    // line, as the expected list shows.
    IrcEventLog log(client.get(), false, true);
    client->SetPassword("secret");
    client->SetPort("6697");
    client->SetSocksServer("socks.test");
    client->SetSocksPort("1080");
    // Connect hands host, port and SOCKS settings to the transport before any data flows. The
    // logon lines are sent only after OnConnected, in the order PASS, NICK, USER.
    client->Connect();
    EXPECT_EQ(wire->Endpoint.Host, "irc.test");
    EXPECT_EQ(wire->Endpoint.Port, "6697");
    EXPECT_EQ(wire->Endpoint.SocksServer, "socks.test");
    EXPECT_EQ(wire->Endpoint.SocksPort, "1080");
    wire->OnConnected(0);
    wire->Feed(":irc.example.net 001 me :Welcome me\r\n");
    wire->Feed(":irc.example.net 002 me :Your host\r\n");
    EXPECT_EQ(
        log.Take(),
        (Lines{"State 1", "State 2", "Connect", "Send PASS secret", "Send NICK me",
               "Send USER username myhost irc.test :Real name",
               "Receive :irc.example.net 001 me :Welcome me", "Raw * 001 me :Welcome me", "State 3",
               "System WELCOME me :Welcome me", "Receive :irc.example.net 002 me :Your host",
               "Raw * 002 me :Your host", "System WELCOME me :Your host"}));
    // The server name is taken from the 001 line's prefix, replacing the configured irc.test; the
    // later 002 does not change the state again.
    EXPECT_EQ(client->Server(), "irc.example.net");
    EXPECT_EQ(client->State(), TIRCState::Connected);
}

TEST_F(IrcClient, MotdStartAlsoCompletesTheLogon) {
    LogOn();
    // 375 is the start of the MOTD. Some servers send it without a 001, and it completes the logon
    // on its own.
    Feed(":irc.test 375 me :- irc.test Message of the day -");
    EXPECT_EQ(client->State(), TIRCState::Connected);
}

// ---- one table of received lines: what each raises and what it sends back ----

struct LineCase {
    // Used as the gtest parameter name through the lambda at the end of the instantiation, so it
    // must be a valid test-name identifier.
    const char* name;
    // Kept raw so cases can vary framing: LF alone, several lines in one read, embedded NUL.
    QByteArray received; // raw bytes with their line ends
    // Expected log entries, in order; an empty list means the line must raise nothing.
    Lines events;
    // Lines expected on the wire, without their CRLF.
    Lines sent;
    // Optional extra check run on the client after the line is handled; left empty for most rows.
    std::function<void(TIRCClient&)> check;
};

// Inherits the fixture, so each table row gets a fresh client and transport.
class IrcLines : public IrcClient, public ::testing::WithParamInterface<LineCase> {};

TEST_P(IrcLines, HandleReceivedLine) {
    const LineCase& c = GetParam();
    // The log is created only after InChannel, so the setup's own events never appear in c.events.
    InChannel();
    IrcEventLog log(client.get());
    wire->Feed(c.received);
    EXPECT_EQ(log.Take(), c.events);
    EXPECT_EQ(wire->TakeSent(), c.sent);
    if (c.check) c.check(*client);
}

// A free function because check lambdas receive only the client. It tolerates a missing channel
// (-1), which the SelfParts row needs after #chan is gone.
int MemberFlags(TIRCClient& c, const QByteArray& nick) {
    TChannel* ch = c.Channels().Get("#chan");
    const int i = ch ? ch->IndexOfMember(nick) : -1;
    return i < 0 ? -1 : ch->MemberFlags(i);
}

// Notable rows: a NUL byte comes back as a space in the PONG; a line of one word is reported as
// Unknown with no command; 14 parameters make a line raise nothing; 433 while connected is only an
// error; and "+l lots" leaves the limit at 0.
INSTANTIATE_TEST_SUITE_P(
    Received, IrcLines,
    ::testing::Values(
        LineCase{"PingAnsweredWithPong", "PING :irc.test\r\n", {"PingPong"}, {"PONG :irc.test"}},
        LineCase{"LineFeedAloneEndsALine", "PING :a\n", {"PingPong"}, {"PONG :a"}},
        LineCase{"EmptyLinesRaiseNothing", "\r\n\n\r\n", {}, {}},
        LineCase{
            "NulNeverSentBackRaw", QByteArray("PING :a\0b\r\n", 11), {"PingPong"}, {"PONG :a b"}},
        LineCase{"ChannelMessage",
                 ":a!b@c PRIVMSG #chan :hello all\r\n",
                 {"Message a b@c #chan hello all"},
                 {}},
        LineCase{"PrivateMessage", ":a!b@c PRIVMSG me :psst\r\n", {"Message a b@c - psst"}, {}},
        LineCase{"MessageForUnknownChannelDropped", ":a!b@c PRIVMSG #elsewhere :hi\r\n", {}, {}},
        LineCase{"Notice", ":a!b@c NOTICE #chan :note\r\n", {"Notice a #chan note"}, {}},
        LineCase{"ServerNotice",
                 ":irc.test NOTICE * :*** Looking up\r\n",
                 {"Notice * - *** Looking up"},
                 {}},
        LineCase{"Action",
                 ":a!b@c PRIVMSG #chan :\x01"
                 "ACTION waves\x01\r\n",
                 {"Action a #chan waves"},
                 {}},
        LineCase{"CtcpVersionAnswered",
                 ":a!b@c PRIVMSG me :\x01VERSION\x01\r\n",
                 {"CTCPQuery a - VERSION "},
                 {"NOTICE a :\x01VERSION TIRCClient 1.01 (Quaver)\x01"}},
        LineCase{"CtcpPingEchoed",
                 ":a!b@c PRIVMSG #chan :\x01PING 12345\x01\r\n",
                 {"CTCPQuery a #chan PING 12345"},
                 {"NOTICE a :\x01PING 12345\x01"}},
        LineCase{"CtcpWithoutClosingQuote",
                 ":a!b@c PRIVMSG me :\x01VERSION\r\n",
                 {"CTCPQuery a - VERSION "},
                 {"NOTICE a :\x01VERSION TIRCClient 1.01 (Quaver)\x01"}},
        LineCase{"CtcpUnknownOnlyReported",
                 ":a!b@c PRIVMSG me :\x01SOUND ding.wav\x01\r\n",
                 {"CTCPQuery a - SOUND ding.wav"},
                 {}},
        LineCase{"CtcpDccIgnored",
                 ":a!b@c PRIVMSG me :\x01"
                 "DCC SEND f 1 2 3\x01\r\n",
                 {},
                 {}},
        LineCase{"CtcpReply",
                 ":a!b@c NOTICE me :\x01VERSION other 2.0\x01\r\n",
                 {"CTCPReply a - VERSION other 2.0"},
                 {}},
        LineCase{"SecondWelcomeNoStateChange",
                 ":irc.test 002 me :Your host\r\n",
                 {"System WELCOME me :Your host"},
                 {}},
        LineCase{"FourteenParametersRaiseNothing",
                 ":a!b@c PRIVMSG #chan 1 2 3 4 5 6 7 8 9 10 11 12 :x\r\n",
                 {},
                 {}},
        LineCase{"OneWordIsUnknownWithEmptyCommand", "HELLO\r\n", {"Unknown * - HELLO"}, {}},
        LineCase{
            "UnknownCommand", ":a!b@c TOPIC #chan :new\r\n", {"Unknown a TOPIC #chan :new"}, {}},
        LineCase{"NickInUseWhileConnectedOnlyError",
                 ":irc.test 433 me other :Nickname is already in use\r\n",
                 {"Error * 433 me other :Nickname is already in use"},
                 {}},
        LineCase{"ErrorNumeric",
                 ":irc.test 401 me ghost :No such nick\r\n",
                 {"Error * 401 me ghost :No such nick"},
                 {}},
        LineCase{"UnknownNumeric",
                 ":irc.test 005 me A B :are supported\r\n",
                 {"Unknown * 005 me A B :are supported"},
                 {}},
        LineCase{"Whois",
                 ":irc.test 311 me bob ~b host.x * :Bob B\r\n",
                 {"System WHOIS bob is ~b@host.x * Bob B"},
                 {}},
        LineCase{"NumericOwnWord",
                 ":irc.test 329 me #chan 1700000000\r\n",
                 {"System 329 me #chan 1700000000"},
                 {}},
        LineCase{"NamesEnd",
                 ":irc.test 366 me #chan :End of /NAMES list.\r\n",
                 {"System NAMES #chan :End of /NAMES list."},
                 {}},
        LineCase{"OtherJoins",
                 ":new!n@nh JOIN :#chan\r\n",
                 {"Join new #chan"},
                 {},
                 [](TIRCClient& c) {
                     // A joiner starts with no member flags, and the host is everything after '!'
                     // in the prefix.
                     EXPECT_EQ(MemberFlags(c, "new"), 0);
                     EXPECT_EQ(c.Users().Get("new")->Host, "n@nh");
                 }},
        LineCase{"OtherParts",
                 ":plain!p@h PART #chan :bye\r\n",
                 {"Part plain #chan bye"},
                 {},
                 [](TIRCClient& c) {
                     // plain was in #chan only, so losing that membership frees its user record as
                     // well.
                     EXPECT_EQ(MemberFlags(c, "plain"), -1);
                     EXPECT_EQ(c.Users().Get("plain"), nullptr);
                 }},
        LineCase{"SelfParts",
                 ":me!u@here PART #chan\r\n",
                 {"Parted #chan 1"},
                 {},
                 [](TIRCClient& c) {
                     // Our own PART drops the channel and every user it alone held, op included.
                     EXPECT_EQ(c.Channels().Get("#chan"), nullptr);
                     EXPECT_EQ(c.Users().Get("op"), nullptr);
                 }},
        LineCase{"OtherKicked",
                 ":op!o@h KICK #chan plain :out\r\n",
                 {"Kick op plain #chan out"},
                 {},
                 [](TIRCClient& c) {
                     // Kicking someone else is handled like that user parting.
                     EXPECT_EQ(MemberFlags(c, "plain"), -1);
                     EXPECT_EQ(c.Users().Get("plain"), nullptr);
                 }},
        LineCase{"SelfKicked",
                 ":op!o@h KICK #chan me :out\r\n",
                 {"Kicked op #chan 2"},
                 {},
                 [](TIRCClient& c) { EXPECT_EQ(c.Channels().Get("#chan"), nullptr); }},
        LineCase{"OtherQuits",
                 ":voice!v@h QUIT :gone\r\n",
                 {"Quit voice gone"},
                 {},
                 [](TIRCClient& c) {
                     // QUIT removes the member from the channel and releases its record.
                     EXPECT_EQ(MemberFlags(c, "voice"), -1);
                     EXPECT_EQ(c.Users().Get("voice"), nullptr);
                 }},
        LineCase{"OtherChangesNick",
                 ":plain!p@h NICK :fancy\r\n",
                 {"NickChange plain fancy"},
                 {},
                 [](TIRCClient& c) {
                     // A nick change moves both the membership and the record; nothing stays under
                     // the old nick.
                     EXPECT_EQ(MemberFlags(c, "fancy"), 0);
                     EXPECT_EQ(MemberFlags(c, "plain"), -1);
                     ASSERT_NE(c.Users().Get("fancy"), nullptr);
                     EXPECT_EQ(c.Users().Get("plain"), nullptr);
                 }},
        LineCase{"SelfChangesNick",
                 ":me!u@here NICK :me3\r\n",
                 {"NickChanged me3"},
                 {},
                 [](TIRCClient& c) {
                     // Our own confirmed change updates the wanted nick as well as the current
                     // one.
                     EXPECT_EQ(c.CurrentNick(), "me3");
                     EXPECT_EQ(c.Nick(), "me3");
                 }},
        LineCase{"ModesOpLimitUnkey",
                 ":op!o@h MODE #chan +ol-k plain 10 key\r\n",
                 {"ChannelMode op #chan +ol-k", "Op op #chan plain"},
                 {},
                 [](TIRCClient& c) {
                     // Parameters are taken in letter order: 'o' takes plain, 'l' takes 10, and
                     // '-k' takes key. Modes equals cmLimit alone because -k clears cmKey and no
                     // other mode was set.
                     TChannel* ch = c.Channels().Get("#chan");
                     EXPECT_EQ(MemberFlags(c, "plain"), mfOperator);
                     EXPECT_EQ(ch->Limit(), 10);
                     EXPECT_EQ(ch->Modes(), cmLimit);
                     EXPECT_EQ(ch->Key(), "");
                 }},
        LineCase{"ModesKeyAndFlags",
                 ":op!o@h MODE #chan +tnk-v sesame voice\r\n",
                 {"ChannelMode op #chan +tnk-v", "Devoice op #chan voice"},
                 {},
                 [](TIRCClient& c) {
                     // 't' and 'n' take no parameter, 'k' takes sesame and '-v' takes voice. Voice
                     // had only mfVoice, so it drops to 0.
                     TChannel* ch = c.Channels().Get("#chan");
                     EXPECT_EQ(ch->Modes(), cmTopicByOps | cmNoOutsideMessages | cmKey);
                     EXPECT_EQ(ch->Key(), "sesame");
                     EXPECT_EQ(MemberFlags(c, "voice"), 0);
                 }},
        LineCase{"ModesLimitNotANumber",
                 ":op!o@h MODE #chan +l lots\r\n",
                 {"ChannelMode op #chan +l"},
                 {},
                 [](TIRCClient& c) { EXPECT_EQ(c.Channels().Get("#chan")->Limit(), 0); }},
        LineCase{"ModesMissingArguments",
                 ":op!o@h MODE #chan +ov\r\n",
                 {"ChannelMode op #chan +ov", "Op op #chan -", "Voice op #chan -"},
                 {}},
        LineCase{"ModesBans",
                 ":op!o@h MODE #chan +b-b *!*@bad *!*@good\r\n",
                 {"ChannelMode op #chan +b-b", "Ban op #chan *!*@bad", "Unban op #chan *!*@good"},
                 {}},
        LineCase{"ChannelModesReply",
                 ":irc.test 324 me #chan +mkl key 25\r\n",
                 {},
                 {},
                 [](TIRCClient& c) {
                     // The 324 reply sets modes without raising events; its parameters map in
                     // letter order, 'k' to key and 'l' to 25.
                     TChannel* ch = c.Channels().Get("#chan");
                     EXPECT_EQ(ch->Modes(), cmModerated | cmKey | cmLimit);
                     EXPECT_EQ(ch->Key(), "key");
                     EXPECT_EQ(ch->Limit(), 25);
                 }},
        LineCase{"ModeOfUnknownChannelIgnored", ":op!o@h MODE #else +o me\r\n", {}, {}},
        LineCase{"UserModes",
                 ":me MODE me :+iw\r\n:me MODE me :+i\r\n",
                 {"UserMode", "UserModeChanged 9", "UserMode"},
                 {}},
        LineCase{"NamesFlags",
                 ":irc.test 353 me = #chan :@+at @both+ +v\r\n",
                 {"System NAMES #chan :@+at @both+ +v"},
                 {},
                 [](TIRCClient& c) {
                     // Only one leading prefix is stripped, so "@+at" yields the nick "+at" as an
                     // operator. A trailing '+' also sets voice, so "@both+" yields both flags.
                     EXPECT_EQ(MemberFlags(c, "+at"), mfOperator);
                     EXPECT_EQ(MemberFlags(c, "both"), mfOperator | mfVoice);
                     EXPECT_EQ(MemberFlags(c, "v"), mfVoice);
                 }},
        LineCase{"TopicAndNoTopic",
                 ":irc.test 332 me #chan :the topic\r\n:irc.test 331 me #chan :No topic\r\n",
                 {"Topic * #chan the topic", "NoTopic #chan"},
                 {}},
        LineCase{"Invites",
                 ":a!b@c INVITE me :#x\r\n:irc.test 341 me #x bob\r\n",
                 {"Invite a #x", "Inviting bob #x"},
                 {}},
        LineCase{"Away", ":irc.test 301 me bob :gone fishing\r\n", {"Away bob gone fishing"}, {}},
        LineCase{"AwayFlag",
                 ":irc.test 306 me :away\r\n:irc.test 305 me :back\r\n",
                 {"NowAway", "UnAway"},
                 {}},
        LineCase{"KillAndWallops",
                 ":o!p@q KILL me :bad\r\n:o!p@q WALLOPS :all hands\r\n",
                 {"Kill o me bad", "Wallops o all hands"},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every numeric of the reply table, each fed as ":irc.test N me A B C D E".
TEST_F(IrcClient, NumericRepliesReportTheirText) {
    // Numerics that share one expected event.
    struct Row {
        QList<int> numerics;
        QByteArray event;
    };
    // Five parameters after our own nick, so each format shows which ones it uses. For example,
    // 311 uses all of them ("A is B@C D E"), while 221 shows only A.
    const QByteArray raw = "me A B C D E";
    const Row rows[] = {
        {{200, 201, 202, 203, 204, 205, 206, 208, 261}, "System TRACE " + raw},
        {{211, 212, 213, 214, 215, 216, 218, 241, 242, 243, 244}, "System STATS " + raw},
        {{219}, "System STATS A :B"},
        {{221}, "System UMODE A"},
        {{251, 252, 253, 254, 255}, "System LUSER A"},
        {{256, 257, 258, 259}, "System ADMIN " + raw},
        {{302}, "System USERHOST A"},
        {{303}, "System ISON A"},
        {{311}, "System WHOIS A is B@C D E"},
        {{312}, "System WHOIS A is using B :C"},
        {{313}, "System WHOIS A B"},
        {{314}, "System WHOWAS A was B@C D E"},
        {{315}, "System WHO A :B"},
        {{317}, "System WHOIS A has been idle B seconds, signed on at C"},
        {{318}, "System WHOIS A :B"},
        {{319}, "System WHOIS A is on B"},
        {{321}, "System LIST Start of LIST"},
        {{322}, "System LIST A B C"},
        {{323}, "System LIST A"},
        {{342}, "System SUMMON A has been summoned"},
        {{351}, "System VERSION A B :C"},
        {{352}, "System WHO A"},
        {{364}, "System LINKS A B :C"},
        {{365}, "System LINKS A :B"},
        {{366}, "System NAMES A :B"},
        {{367}, "System BANS A B"},
        {{368}, "System BANS A :B"},
        {{369}, "System WHOWAS A :B"},
        {{371, 374}, "System INFO A"},
        {{372, 375, 376}, "System MOTD A"},
        {{381}, "System OPER A"},
        {{382}, "System REHASH A :B"},
        {{391}, "System TIME A :B"},
        {{392, 393, 394, 395}, "System USERS A"},
        {{401, 432, 502}, "Error * %1 " + raw},
        {{0, 5, 207, 400, 503, 999}, "Unknown * %1 " + raw},
    };
    // Fed while Connected, so numerics such as 432 go through the reply table and not through the
    // logon nick handling.
    Welcome();
    IrcEventLog log(client.get());
    for (const Row& row : rows) {
        for (int n : row.numerics) {
            // Pads to the three digits of the wire format, e.g. 5 becomes "005" and 0 becomes
            // "000".
            const QByteArray number = QByteArray::number(n).rightJustified(3, '0');
            SCOPED_TRACE(number.data());
            Feed(":irc.test " + number + " " + raw);
            QByteArray want = row.event;
            // %1 stands for the numeric in Error and Unknown rows, which echo it. For example, 401
            // gives "Error * 401 me A B C D E".
            want.replace("%1", number);
            EXPECT_EQ(log.Take(), Lines{want});
        }
    }
}

// ---- framing ----

TEST_F(IrcClient, LineInThreePiecesIsHandledOnce) {
    Welcome();
    IrcEventLog log(client.get());
    // The bytes arrive in three reads. A CR on its own does not end the line, so nothing is
    // handled until the LF.
    wire->Feed("PI");
    wire->Feed("NG :irc.test\r");
    EXPECT_TRUE(log.Lines.isEmpty());
    wire->Feed("\n");
    EXPECT_EQ(log.Take(), Lines{"PingPong"});
    EXPECT_EQ(wire->TakeSent(), Lines{"PONG :irc.test"});
}

TEST_F(IrcClient, EndlessLineIsDroppedUpToTheNextLineFeed) {
    Welcome();
    IrcEventLog log(client.get());
    // 8 × 32 KiB = 256 KiB of 'x' with no line end. The client drops this line up to and including
    // the next LF, so the PING glued to its end is never answered.
    const QByteArray chunk(32 * 1024, 'x');
    for (int i = 0; i < 8; ++i)
        wire->Feed(chunk);
    wire->Feed("PING :tail-of-the-long-line\r\nPING :next\r\n");
    EXPECT_EQ(log.Take(), Lines{"PingPong"});
    EXPECT_EQ(wire->TakeSent(), Lines{"PONG :next"});
}

// ---- nick fallback ----

TEST_F(IrcClient, TwoRefusedNicksTryAltNickThenDisconnect) {
    // Still logging on, which is the only state where 433 triggers the nick fallback.
    LogOn();
    IrcEventLog log(client.get(), false, true);
    Feed(":irc.test 433 * me :Nickname is already in use");
    // The error comes first, then the next nick.
    EXPECT_EQ(log.Take().mid(2),
              (Lines{"Error * 433 * me :Nickname is already in use", "Send NICK me2"}));
    // With no OnNicksInUse handler connected, a second refusal aborts the connection; the wire
    // shows only the one retry.
    Feed(":irc.test 433 * me2 :Nickname is already in use");
    EXPECT_EQ(client->State(), TIRCState::Disconnected);
    EXPECT_EQ(wire->Aborts, 1);
    EXPECT_EQ(wire->TakeSent(), Lines{"NICK me2"});
}

TEST_F(IrcClient, NickFromTheOwnerRefusedAgainEndsTheAttempt) {
    int asked = 0;
    // The handler receives the nick by reference and replaces it. It is asked once, when the alt
    // nick "me2" is refused as well.
    QObject::connect(client.get(), &TIRCClient::OnNicksInUse, client.get(), [&](QByteArray& nick) {
        ++asked;
        EXPECT_EQ(nick, "me2");
        nick = "me_" + QByteArray::number(asked);
    });
    LogOn();
    // The loop is bounded so a client that never gives up cannot hang the test.
    for (int i = 0; i < 5 && client->State() != TIRCState::Disconnected; ++i) {
        Feed(":irc.test 433 * x :Nickname is already in use");
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(client->State(), TIRCState::Disconnected);
    // me_1 is sent once; its refusal ends the attempt without asking the handler again.
    EXPECT_EQ(wire->TakeSent(), (Lines{"NICK me2", "NICK me_1"}));
}

TEST_F(IrcClient, RefusedNickIsNeverSentAgain) {
    struct Case {
        const char* name;
        QByteArray nick, alt;
        QByteArray fromOwner; // what the OnNicksInUse handler leaves (null: no handler)
        Lines sent;
    };
    // Refused nicks are compared without case: "ME2" counts as the refused "me2", and an alt nick
    // "ME" is skipped as equal to "me". An empty alt nick is skipped too, and the handler is asked
    // directly.
    const Case cases[] = {
        {"OwnerKeepsTheRefusedNick", "me", "me2", "me2", {"NICK me2"}},
        {"OwnerGivesItInOtherCase", "me", "me2", "ME2", {"NICK me2"}},
        {"AltNickSameAsNick", "me", "ME", "other", {"NICK other"}},
        {"NoAltNick", "me", "", "other", {"NICK other"}},
        {"NoHandler", "me", "me", QByteArray(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_unique<FakeIrcTransport>();
        FakeIrcTransport* w = transport.get();
        TIRCClient irc(std::move(transport));
        irc.SetNick(c.nick);
        irc.SetAltNick(c.alt);
        // A null fromOwner means no handler is connected, while an empty value would still connect
        // one.
        if (!c.fromOwner.isNull()) {
            // Captures `c` by reference; this is fine because `irc` and the connection die at the
            // end of the same iteration.
            QObject::connect(&irc, &TIRCClient::OnNicksInUse, &irc,
                             [&](QByteArray& nick) { nick = c.fromOwner; });
        }
        irc.Connect();
        w->OnConnected(0);
        w->TakeSent();
        for (int i = 0; i < 4 && irc.State() != TIRCState::Disconnected; ++i) {
            w->Feed(":irc.test 433 * x :Nickname is already in use\r\n");
        }
        EXPECT_EQ(irc.State(), TIRCState::Disconnected);
        EXPECT_EQ(w->TakeSent(), c.sent);
    }
}

// ---- what goes out ----

TEST_F(IrcClient, OutgoingLinesAreBuiltAsGiven) {
    Welcome();
    wire->TakeSent();
    // Each call below produces exactly one line, in call order.
    client->Say("#chan", "hi");
    client->Notice("bob", "psst");
    client->Join("#chan", "quelmarv");
    client->Join("#other");
    client->Part("#chan", "later");
    client->Part("#other");
    // Empty mode and argument still give "MODE #chan " with its trailing space. Part and Join
    // without a reason or key leave out those parts.
    client->SetMode("#chan", "", "");
    client->SetMode("#chan", "+o", "bob");
    client->CtcpReply("bob", "PING", "1");
    client->Quit("bye");
    EXPECT_EQ(wire->TakeSent(),
              (Lines{"PRIVMSG #chan :hi", "NOTICE bob :psst", "JOIN #chan quelmarv", "JOIN #other",
                     "PART #chan :later", "PART #other", "MODE #chan ", "MODE #chan +o bob",
                     "NOTICE bob :\x01PING 1\x01", "QUIT :bye"}));
}

TEST_F(IrcClient, NoParameterCanStartASecondLine) {
    Welcome();
    wire->TakeSent();
    // CR and LF each become a space, giving "hi  QUIT" with two spaces, so the text stays inside
    // one PRIVMSG.
    client->Say("#chan", "hi\r\nQUIT :owned");
    // Over-long lines are cut to 510 bytes, which with CRLF is IRC's 512-byte limit.
    client->Say("#chan", QByteArray(2000, 'y'));
    client->CtcpReply("bob", "PING", QByteArray(2000, 'z'));
    const Lines sent = wire->TakeSent();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0], "PRIVMSG #chan :hi  QUIT :owned");
    EXPECT_EQ(sent[1].size(), 510);
    EXPECT_EQ(sent[2].size(), 510);
    EXPECT_TRUE(sent[2].endsWith('\x01')); // the quote survives the cut
}

TEST_F(IrcClient, SendingWhileDisconnectedReportsAnError) {
    IrcEventLog log(client.get());
    // Before Connect, sending raises an Error whose source fields are "-", and nothing reaches the
    // wire.
    client->Say("#chan", "hi");
    EXPECT_EQ(log.Take(), Lines{"Error - - Not connected to server."});
    EXPECT_TRUE(wire->Wire.isEmpty());
}

// ---- CTCP answers ----

TEST_F(IrcClient, CtcpAnswersCanBeSuppressed) {
    InChannel();
    // suppress is passed by reference. Setting it for VERSION stops that answer, while TIME is
    // still answered with the local time.
    QObject::connect(client.get(), &TIRCClient::OnCTCPQuery, client.get(),
                     [](TUser*, TChannel*, const QByteArray& cmd, const QByteArray&,
                        bool& suppress) { suppress = cmd == "VERSION"; });
    Feed(":a!b@c PRIVMSG me :\x01VERSION\x01");
    Feed(":a!b@c PRIVMSG me :\x01TIME\x01");
    const Lines sent = wire->TakeSent();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].startsWith("NOTICE a :\x01TIME Local time is ")) << sent[0].data();
}

TEST_F(IrcClient, CtcpAnswersAreThrottled) {
    InChannel();
    IrcEventLog log(client.get());
    // Six identical queries arrive back to back: all six are reported, but only three are answered
    // under the default limit.
    for (int i = 0; i < 6; ++i)
        Feed(":a!b@c PRIVMSG #chan :\x01VERSION\x01");
    EXPECT_EQ(log.Take().size(), 6); // every query is still reported
    EXPECT_EQ(wire->TakeSent().size(), 3);

    // Now one answer per window of 50, so PING 2 arrives inside the window and is dropped.
    client->SetCtcpReplyLimit(1, 50);
    Feed(":a!b@c PRIVMSG #chan :\x01PING 1\x01");
    Feed(":a!b@c PRIVMSG #chan :\x01PING 2\x01");
    EXPECT_EQ(wire->TakeSent(), Lines{"NOTICE a :\x01PING 1\x01"});
    // Waits past the 50 so the window has ended and PING 3 is answered.
    SpinFor(120);
    Feed(":a!b@c PRIVMSG #chan :\x01PING 3\x01");
    EXPECT_EQ(wire->TakeSent(), Lines{"NOTICE a :\x01PING 3\x01"});
}

// ---- directories ----

TEST_F(IrcClient, RecordsLiveAsLongAsSomethingHoldsThem) {
    InChannel();
    Feed(":me!u@here JOIN :#two");
    Feed(":irc.test 353 me = #two :me plain");
    // plain is a member of both #chan and #two (count 2); op is in #chan only (count 1).
    EXPECT_EQ(client->Users().Get("plain")->RefCount, 2);
    EXPECT_EQ(client->Users().Get("op")->RefCount, 1);
    // 353 carries no host, so it does not overwrite the host learned from op's JOIN.
    EXPECT_EQ(client->Users().Get("op")->Host, "o@ophost"); // names keep a known host
    EXPECT_EQ(client->Users().Get(""), nullptr);            // server records last one line

    // Leaving one of two channels only lowers the count, and QUIT then removes the record
    // entirely.
    Feed(":plain!p@h PART #two");
    EXPECT_EQ(client->Users().Get("plain")->RefCount, 1);
    Feed(":plain!p@h QUIT :bye");
    EXPECT_EQ(client->Users().Get("plain"), nullptr);

    // Nick changes: the record is found under the new nick only.
    Feed(":voice!v@h NICK :Loud");
    Feed(":loud!v@h PRIVMSG #chan :still me");
    EXPECT_EQ(client->Users().Get("loud")->RefCount, 1);
    EXPECT_EQ(Flags("LOUD"), mfVoice);

    // Leaving #chan frees every record #chan alone held; our own record survives through #two.
    Feed(":me!u@here PART #chan");
    EXPECT_EQ(client->Users().Get("op"), nullptr);
    EXPECT_EQ(client->Users().Get("loud"), nullptr);
    EXPECT_EQ(client->Users().Count(), 1); // this client, also a member of #two
}

TEST_F(IrcClient, ChannelUpdatesReportEachChange) {
    InChannel();
    // The true argument makes the log also record OnChannelUpdate calls, interleaved with the
    // other events.
    IrcEventLog log(client.get(), true);
    Feed(":new!n@h JOIN :#chan");
    Feed(":plain!p@h PART #chan :bye");
    Feed(":op!o@h MODE #chan +v-o+l new op 5");
    Feed(":op!o@h MODE #chan +l 5");
    Feed(":irc.test 332 me #chan :topic");
    Feed(":irc.test 353 me = #chan :extra");
    Feed(":new!n@h NICK :newer");
    Feed(":newer!n@h QUIT :q");
    Feed(":op!o@h KICK #chan voice :k");
    // Pins the order: an Update comes before Join, Part and Topic, while each mode change yields
    // its own Update after ChannelMode. A repeated "+l 5" still raises one.
    EXPECT_EQ(log.Take(), (Lines{"Update #chan 5 new 4",        "Join new #chan",
                                 "Update #chan 6 plain 3",      "Part plain #chan bye",
                                 "ChannelMode op #chan +v-o+l", "Voice op #chan new",
                                 "Update #chan 2 new 2",        "Deop op #chan op",
                                 "Update #chan 2 op 0",         "Update #chan 0 - 0",
                                 "Update #chan 0 - 0",          "ChannelMode op #chan +l",
                                 "Update #chan 0 - 0",          "Update #chan 1 - 0",
                                 "Topic * #chan topic",         "System NAMES #chan :extra",
                                 "Update #chan 3 - 0",          "NickChange new newer",
                                 "Update #chan 4 newer 3",      "Quit newer q",
                                 "Update #chan 8 newer 3",      "Kick op voice #chan k",
                                 "Update #chan 7 voice 2"}));
}

// ---- the connection ----

TEST_F(IrcClient, ClosedConnectionReportsDisconnect) {
    InChannel();
    IrcEventLog log(client.get());
    // Two holders: the client itself and its #chan membership.
    EXPECT_EQ(client->Users().Get("me")->RefCount, 2); // this client, member of #chan
    // Closing drops all channels, so the count falls back to 1. Data delivered after the close is
    // ignored rather than answered.
    wire->OnClosed(0);
    EXPECT_EQ(log.Take(), (Lines{"State 0", "Disconnect"}));
    EXPECT_EQ(client->Users().Get("me")->RefCount, 1);
    wire->Feed("PING :late\r\n"); // data of a closed connection is not handled
    EXPECT_TRUE(log.Lines.isEmpty());
}

TEST_F(IrcClient, FailedConnectEndsDisconnected) {
    IrcEventLog log(client.get(), false, true);
    client->Connect();
    // A nonzero code is a failed connect: no "State 2" and no logon lines; the close that follows
    // ends in Disconnected.
    wire->OnConnected(7);
    wire->OnClosed(7);
    EXPECT_EQ(log.Take(), (Lines{"State 1", "State 0", "Disconnect"}));
    EXPECT_TRUE(wire->Wire.isEmpty());
}

TEST_F(IrcClient, DisconnectClosesGracefullyOnlyWhenConnectedAndAsked) {
    LogOn();
    // Not yet Connected, so even a non-forced Disconnect aborts.
    client->Disconnect(false); // still logging on
    EXPECT_EQ(wire->Aborts, 1);
    // Welcome reconnects through LogOn, so each step below starts on a fresh connection.
    Welcome();
    client->Disconnect(false);
    EXPECT_EQ(wire->GracefulCloses, 1);
    Welcome();
    client->Disconnect(true);
    EXPECT_EQ(wire->Aborts, 2);
    IrcEventLog log(client.get());
    // Already Disconnected, so a second call changes no state and closes nothing.
    client->Disconnect(true);
    EXPECT_TRUE(log.Lines.isEmpty()); // no state change, nothing closed twice
    EXPECT_EQ(wire->Aborts, 2);
}

TEST_F(IrcClient, ConnectStartsFreshWhileConnected) {
    InChannel();
    // Connect while connected aborts the old link, opens a new one and clears the channels. Only
    // our own user record remains, and the state is back to Connecting.
    client->Connect();
    EXPECT_EQ(wire->Aborts, 1);
    EXPECT_EQ(wire->Opens, 2);
    EXPECT_EQ(client->Channels().Count(), 0);
    EXPECT_EQ(client->Users().Count(), 1);
    EXPECT_EQ(client->State(), TIRCState::Connecting);
}

TEST_F(IrcClient, SettersWhileConnected) {
    Welcome();
    wire->TakeSent();
    // While connected, SetNick only asks the server; Nick() keeps "me" until a NICK from the
    // server confirms the change.
    client->SetNick("wanted");
    EXPECT_EQ(wire->TakeSent(), Lines{"NICK wanted"});
    EXPECT_EQ(client->Nick(), "me");
    // While connected, the user mode is not changed locally; once disconnected, SetUserMode takes
    // effect at once.
    client->SetUserMode(umInvisible);
    EXPECT_EQ(client->UserMode(), TUserModes());
    client->Disconnect(true);
    EXPECT_EQ(client->Nick(), "me");
    client->SetUserMode(umWallops);
    EXPECT_EQ(client->UserMode(), TUserModes(umWallops));
}

// ---- handlers that reconnect or disconnect in the middle of a line ----

TEST_F(IrcClient, HandlerMayReconnectInTheMiddleOfALine) {
    struct Case {
        const char* name;
        QByteArray line;
        std::function<void(TIRCClient*, int*)> hook;
    };
    // Each hook connects or disconnects from inside a handler while the client is still processing
    // a line. The PING that follows in the same read belongs to the ended connection and must not
    // be answered.
    const Case cases[] = {
        {"OnMessage", ":a!b@c PRIVMSG #chan :x",
         [](TIRCClient* c, int* n) {
             // The comma operator counts the call and then reconnects inside the signal emission.
             QObject::connect(c, &TIRCClient::OnMessage, c, [=](auto&&...) { ++*n, c->Connect(); });
         }},
        {"OnPartUpdate", ":plain!p@h PART #chan",
         [](TIRCClient* c, int* n) {
             QObject::connect(c, &TIRCClient::OnChannelUpdate, c,
                              [=](auto&&...) { ++*n, c->Connect(); });
         }},
        {"OnParted", ":me!u@here PART #chan",
         [](TIRCClient* c, int* n) {
             QObject::connect(c, &TIRCClient::OnParted, c, [=](auto&&...) { ++*n, c->Connect(); });
         }},
        {"OnKick", ":op!o@h KICK #chan plain",
         [](TIRCClient* c, int* n) {
             QObject::connect(c, &TIRCClient::OnKick, c,
                              [=](auto&&...) { ++*n, c->Disconnect(true); });
         }},
        {"OnQuitUpdate", ":op!o@h QUIT :x",
         [](TIRCClient* c, int* n) {
             QObject::connect(c, &TIRCClient::OnChannelUpdate, c,
                              [=](auto&&...) { ++*n, c->Connect(); });
         }},
        {"OnNames", ":irc.test 353 me = #chan :a b c",
         [](TIRCClient* c, int* n) {
             QObject::connect(c, &TIRCClient::OnSystem, c, [=](auto&&...) { ++*n, c->Connect(); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_unique<FakeIrcTransport>();
        FakeIrcTransport* w = transport.get();
        auto irc = std::make_unique<TIRCClient>(std::move(transport));
        irc->SetNick("me");
        irc->Connect();
        w->OnConnected(0);
        // Logon, join and names arrive in one read so that #chan holds op, plain and me before the
        // hook is attached.
        w->Feed(":irc.test 001 me :hi\r\n:me!u@here JOIN #chan\r\n"
                ":irc.test 353 me = #chan :@op plain me\r\n");
        int calls = 0;
        c.hook(irc.get(), &calls);
        w->TakeSent();
        // The second line belongs to the connection the handler ended.
        w->Feed(c.line + "\r\nPING :stale\r\n");
        // The handler ran exactly once despite the reconnect happening mid-line.
        EXPECT_EQ(calls, 1);
        for (const QByteArray& sent : w->TakeSent())
            EXPECT_NE(sent, "PONG :stale");
        // Destroys the client, and with it the transport `w` points to, before the next case
        // reuses the name.
        irc.reset();
    }
}

TEST_F(IrcClient, OwnerMayReconnectFromOnDisconnect) {
    InChannel();
    // The reconnect happens inside OnDisconnect, itself raised while the close is being handled.
    QObject::connect(client.get(), &TIRCClient::OnDisconnect, client.get(),
                     [this] { client->Connect(); });
    wire->OnClosed(0);
    EXPECT_EQ(client->State(), TIRCState::Connecting);
    EXPECT_EQ(wire->Opens, 2);
    wire->OnConnected(0);
    // No password is set, so the new logon begins with NICK rather than PASS.
    EXPECT_EQ(wire->TakeSent().first(), "NICK me");
}

} // namespace
