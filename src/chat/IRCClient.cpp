/*
 * Speaks the client side of IRC over a pluggable transport: TransportData cuts the received bytes
 * into lines, each line is split and dispatched to a signal for its command or numeric reply, and
 * outgoing commands go out through SendLine. Users and channels live in directories that each new
 * connection replaces. Any slot may disconnect or reconnect, so every connection gets a session
 * number; code that emits compares it afterwards, and within a line Guard throws TLineAbandoned,
 * which HandleLine catches. Directories replaced while a line is being handled stay in m_retired
 * until the outermost TLineScope ends.
 */
#include "chat/IRCClient.h"

#include "chat/IrcSocketTransport.h"

#include <QDateTime>
#include <QMetaMethod>

namespace {

// Received text without a line feed is kept up to this size; a longer run is dropped up to
// the next line feed, so a peer cannot make the buffer grow without end.
constexpr int MaxPendingLine = 64 * 1024;

// Answers CTCP VERSION and starts the CLIENTINFO answer; Init copies both into m_replies, where
// they can be replaced.
const QByteArray VersionBanner = "TIRCClient 1.01 (Quaver)";

// Tells a numeric reply from a command word. Nine digits at most means toInt cannot overflow:
// 999999999 still fits an int. An empty word is not a numeric.
bool IsAllDigits(const QByteArray& s) {
    if (s.isEmpty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Holds one reference on a user record for the length of a scope.
class TUserRef {
public:
    TUserRef(TUsers* users, TUser* user) : m_users(users), m_user(user) {}
    // Runs on every exit from the scope, including when TLineAbandoned unwinds Dispatch, so a
    // record taken for one line is always given back.
    ~TUserRef() { m_users->Release(m_user); }
    TUserRef(const TUserRef&) = delete;
    TUserRef& operator=(const TUserRef&) = delete;

private:
    TUsers* m_users;
    TUser* m_user;
};

} // namespace

// Marks the handling of one received line: what a handler replaces meanwhile stays alive
// until the outermost line is done.
class TIRCClient::TLineScope {
public:
    // The outer line and session are saved so that a line handled inside another one (a handler
    // that makes the transport deliver more data) leaves P() and Guard pointing at the outer line
    // again once it is done.
    TLineScope(TIRCClient* client, const TIrcLine* line)
        : m_client(client), m_savedLine(client->m_line), m_savedSession(client->m_lineSession) {
        ++m_client->m_lineDepth;
        m_client->m_line = line;
        // Guard compares against this value, so a session that changes while the line is handled
        // abandons the rest of that line.
        m_client->m_lineSession = m_client->m_session;
    }
    ~TLineScope() {
        m_client->m_line = m_savedLine;
        m_client->m_lineSession = m_savedSession;
        // Only the outermost scope frees the retired directories, because a line further out may
        // still hold a sender or channel pointer that points into them.
        if (--m_client->m_lineDepth == 0) m_client->m_retired.clear();
    }
    TLineScope(const TLineScope&) = delete;
    TLineScope& operator=(const TLineScope&) = delete;

private:
    TIRCClient* m_client;
    const TIrcLine* m_savedLine;
    quint64 m_savedSession;
};

// Uses a socket transport; the other constructor takes any TIrcTransport, and both share Init.
TIRCClient::TIRCClient(QObject* parent)
    : QObject(parent), m_transport(std::make_unique<TIrcSocketTransport>()) {
    Init();
}

TIRCClient::TIRCClient(std::unique_ptr<TIrcTransport> transport, QObject* parent)
    : QObject(parent), m_transport(std::move(transport)) {
    Init();
}

// The clock measures the CTCP reply window; the first directories exist before any Connect, so
// m_users and m_channels are never null.
void TIRCClient::Init() {
    m_replies.Version = VersionBanner;
    m_replies.ClientInfo =
        VersionBanner + " - a non-visual component that speaks the client side of IRC.";
    m_clock.start();
    NewDirectories();
    TIrcTransport* transport = m_transport.get();
    connect(transport, &TIrcTransport::OnConnected, this, &TIRCClient::TransportConnected);
    connect(transport, &TIrcTransport::OnData, this, &TIRCClient::TransportData);
    connect(transport, &TIrcTransport::OnClosed, this, &TIRCClient::TransportClosed);
}

// Detaching from the transport first means nothing it emits during Abort reaches this
// half-destroyed object. Channels are destroyed before users because each TChannels was built with
// a pointer to its TUsers.
TIRCClient::~TIRCClient() {
    m_transport->disconnect(this);
    if (m_state != TIRCState::Disconnected) {
        m_state = TIRCState::Disconnected;
        m_transport->Abort();
    }
    m_retired.clear();
    m_channels.reset();
    m_users.reset();
}

// ---- properties ----

QByteArray TIRCClient::Nick() const {
    // Once connected, the nick in use can differ from the configured one after a refusal or a NICK
    // from the server.
    return m_state == TIRCState::Disconnected ? m_nick : m_currentNick;
}

void TIRCClient::SetNick(const QByteArray& nick) {
    // While a connection exists, the server is asked for the new nick and m_nick stays as it is;
    // m_currentNick changes only when the server's NICK line comes back in Dispatch.
    if (m_state == TIRCState::LoggingOn || m_state == TIRCState::Connected) {
        SendLine("NICK " + nick);
        return;
    }
    Store(m_nick, nick);
}

void TIRCClient::SetUserMode(TUserModes modes) {
    // Once connected, the modes follow the server's MODE lines through ParseUserModes instead.
    if (m_state == TIRCState::Disconnected) m_userMode = modes;
}

// Negative values count as 0. A limit of 0 stops every automatic reply, since an empty history
// already reaches it. A window of 0 drops every past reply at once, so any limit of 1 or more
// never holds anything back. The history is emptied so that the new limit starts fresh.
void TIRCClient::SetCtcpReplyLimit(int maxReplies, int windowMs) {
    m_ctcpMaxReplies = qMax(0, maxReplies);
    m_ctcpWindowMs = qMax(0, windowMs);
    m_ctcpReplyTimes.clear();
}

// OnStateChange fires only on a real change, so setting Connected on each welcome numeric (1 to 4)
// and on 375 reports it once.
void TIRCClient::SetState(TIRCState state) {
    if (state == m_state) return;
    m_state = state;
    emit OnStateChange();
}

// The new directories are built before the old ones go. The own user record belonged to the old
// directory, so m_self is cleared. Inside a line the old pair is parked in m_retired, because the
// running handler may still use records from it.
void TIRCClient::NewDirectories() {
    auto users = std::make_unique<TUsers>(this);
    auto channels = std::make_unique<TChannels>(this, users.get());
    m_self = nullptr;
    if (m_lineDepth > 0) {
        m_retired.push_back({std::move(m_users), std::move(m_channels)});
    } else {
        m_channels.reset();
        m_users.reset();
    }
    m_users = std::move(users);
    m_channels = std::move(channels);
}

// Handed to every channel the client creates. After the emit, Guard abandons the current line if a
// slot ended the session, so the channel code that reported the change is not carried on into a
// closed connection.
TChannelUpdate TIRCClient::ChannelUpdater() {
    // Channels report through whatever is connected at the time of the change.
    return [this](TChannel* channel, TChannelUpdateType type, TUser* user, int info) {
        emit OnChannelUpdate(channel, type, user, info);
        Guard();
    };
}

// ---- operations ----

void TIRCClient::Connect() {
    // A running connection is dropped without the graceful close before the new one starts.
    if (m_state != TIRCState::Disconnected) Disconnect(true);
    NewDirectories();
    // The own user record starts under the configured nick; NickInUse renames it when the server
    // refuses that nick.
    m_self = m_users->Add(m_nick, {});
    m_currentNick = m_nick;
    m_nickRefusals = 0;
    m_away = false;
    m_buffer.clear();
    m_discardingLine = false;
    // A slot of OnStateChange may call Connect or Disconnect again; that changes m_session, and
    // this call then stops before opening a second connection.
    const quint64 session = ++m_session;
    SetState(TIRCState::Connecting);
    if (m_session != session) return;
    m_transport->Open({QString::fromUtf8(m_server), QString::fromUtf8(m_port),
                       QString::fromUtf8(m_socksServer), QString::fromUtf8(m_socksPort),
                       QString::fromUtf8(m_localAddr)});
}

void TIRCClient::Disconnect(bool force) {
    if (m_state == TIRCState::Disconnected) return;
    // Only a fully logged-on connection that is not forced is closed gracefully; during Connecting
    // or LoggingOn the transport is always aborted.
    const bool graceful = m_state == TIRCState::Connected && !force;
    m_state = TIRCState::Disconnected;
    // A new session number stops the framing loop and any line being handled from the connection
    // that ends here.
    ++m_session;
    m_buffer.clear();
    m_discardingLine = false;
    if (graceful) {
        m_transport->CloseGracefully();
    } else {
        m_transport->Abort();
    }
    // Emitted last, so slots already see Disconnected. Unlike ConnectionLost, OnDisconnect is not
    // emitted here.
    emit OnStateChange();
}

void TIRCClient::SendLine(const QByteArray& line) {
    // With no connection the line is dropped and reported as an error that has no sender and no
    // command.
    if (m_state == TIRCState::Disconnected) {
        emit OnError(nullptr, QByteArray(), QByteArray("Not connected to server."));
        return;
    }
    const QByteArray safe = MakeIrcLineSafe(line);
    // OnSend reports the line as it went out, after MakeIrcLineSafe and without the CR LF.
    m_transport->Send(safe + "\r\n");
    emit OnSend(safe);
}

void TIRCClient::Say(const QByteArray& target, const QByteArray& text) {
    SendLine("PRIVMSG " + target + " :" + text);
}

void TIRCClient::Notice(const QByteArray& target, const QByteArray& text) {
    SendLine("NOTICE " + target + " :" + text);
}

void TIRCClient::CtcpReply(const QByteArray& nick, const QByteArray& command,
                           const QByteArray& text) {
    // Shorten the text rather than lose the closing quote when the line is cut.
    const QByteArray head = "NOTICE " + nick + " :\x01" + command + " ";
    // The 1 is kept for the closing 0x01. For nick "bob" and command "PING" the head "NOTICE bob
    // :\x01PING " is 18 bytes, so the text may use IrcMaxLineBody minus 19.
    const int room = IrcMaxLineBody - int(head.size()) - 1;
    SendLine(head + CutIrcText(text, room) + "\x01");
}

void TIRCClient::Join(const QByteArray& channel, const QByteArray& key) {
    // The key follows as a separate parameter; a PART reason is sent as a trailing parameter so
    // that it may hold blanks.
    SendLine(key.isEmpty() ? "JOIN " + channel : "JOIN " + channel + " " + key);
}

void TIRCClient::Part(const QByteArray& channel, const QByteArray& reason) {
    SendLine(reason.isEmpty() ? "PART " + channel : "PART " + channel + " :" + reason);
}

void TIRCClient::Quit(const QByteArray& reason) {
    SendLine("QUIT :" + reason);
}

void TIRCClient::SetMode(const QByteArray& target, const QByteArray& modes,
                         const QByteArray& args) {
    SendLine(args.isEmpty() ? "MODE " + target + " " + modes
                            : "MODE " + target + " " + modes + " " + args);
}

// ---- the connection ----

void TIRCClient::TransportConnected(int error) {
    // A late report for a connection that was given up or replaced is ignored.
    if (m_state != TIRCState::Connecting) return;
    if (error != 0) {
        ConnectionLost();
        return;
    }
    // Any of the emits or sends below can reach a slot that disconnects or reconnects, so the
    // session is checked after each of them and registration stops once it has changed.
    const quint64 session = m_session;
    SetState(TIRCState::LoggingOn);
    if (m_session != session) return;
    emit OnConnect();
    if (m_session != session) return;
    if (!m_password.isEmpty()) {
        SendLine("PASS " + m_password);
        if (m_session != session) return;
    }
    // PASS, if any, then NICK and USER, the order in which IRC registration expects them.
    SendLine("NICK " + m_currentNick);
    if (m_session != session) return;
    QByteArray host = m_transport->LocalHostName();
    // The transport may not know a local host name; "localhost" then fills the parameter of the
    // USER line.
    if (host.isEmpty()) host = "localhost";
    SendLine("USER " + m_username + " " + host + " " + m_server + " :" + m_realName);
}

void TIRCClient::TransportClosed(int /*error*/) {
    // A close that this client caused through Disconnect arrives here after the state is already
    // Disconnected, and is ignored.
    if (m_state == TIRCState::Disconnected) return;
    ConnectionLost();
}

void TIRCClient::ConnectionLost() {
    // The new session stops the framing loop and any line that is being handled.
    const quint64 session = ++m_session;
    m_buffer.clear();
    m_discardingLine = false;
    // The own record is given back to its directory and m_self is left null in one step.
    m_users->Release(std::exchange(m_self, nullptr));
    m_state = TIRCState::Disconnected;
    m_transport->Abort();
    emit OnStateChange();
    // A slot of OnStateChange may have started a new connection already; OnDisconnect would then
    // describe the wrong one.
    if (m_session != session) return;
    emit OnDisconnect();
}

void TIRCClient::TransportData(const QByteArray& bytes) {
    if (m_state == TIRCState::Disconnected) return;
    m_buffer.append(bytes);
    // A handler that makes the transport deliver more data lands here: the loop below
    // picks it up from the buffer in order.
    if (m_framing) return;
    // Only the outermost call frames lines; a nested call only appends, and the loop below reaches
    // its bytes in order.
    m_framing = true;
    const quint64 session = m_session;
    int start = 0;
    for (;;) {
        const int lf = m_buffer.indexOf('\n', start);
        if (lf < 0) break;
        QByteArray line = m_buffer.mid(start, lf - start);
        start = lf + 1;
        // This is the line feed that ends a run dropped for length, so the rest of that run before
        // it is skipped as well.
        if (m_discardingLine) {
            m_discardingLine = false;
            continue;
        }
        // Lines ending with CR LF and with a bare LF are both accepted; empty lines are skipped.
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        emit OnReceive(line);
        // A slot of OnReceive may already have ended the session, and the line is then not
        // handled.
        if (m_session == session) HandleLine(line);
        // Disconnect and ConnectionLost have already cleared the buffer, and so has a Connect made
        // from a slot, so it is left as it is.
        if (m_session != session) {
            m_framing = false;
            return; // the buffer belonged to the connection that ended
        }
    }
    // Consumed lines are removed once after the loop rather than once per line.
    m_buffer.remove(0, start);
    // For example 70000 bytes with no line feed: the buffer is emptied and everything up to the
    // next line feed is dropped, so a peer cannot make it grow without end.
    if (m_buffer.size() > MaxPendingLine) {
        m_buffer.clear();
        m_discardingLine = true;
    }
    m_framing = false;
}

// ---- received lines ----

void TIRCClient::Guard() const {
    // Outside a line (depth 0) this never throws; inside one it throws as soon as the session
    // differs from the one the line began in, and HandleLine catches it.
    if (m_lineDepth > 0 && m_session != m_lineSession) throw TLineAbandoned{};
}

const QByteArray& TIRCClient::P(int index) const {
    static const QByteArray empty;
    // With no line being handled or an index out of range, one shared empty array is returned, so
    // a missing parameter reads as empty.
    if (!m_line || index < 0 || index >= TIrcLine::ParamCount) return empty;
    return m_line->Params[size_t(index)];
}

TChannel* TIRCClient::KnownChannel(const QByteArray& name) const {
    TChannel* channel = m_channels->Get(name);
    // A line about a channel the client does not know is abandoned as a whole, for example a PART
    // for a channel that was never joined.
    if (!channel) throw TLineAbandoned{};
    return channel;
}

TChannel* TIRCClient::ChannelOf(const QByteArray& target) const {
    // A target that is not a channel name (a private message to this user) yields null; a channel
    // name that is not known abandons the line.
    return IsIrcChannelName(target) ? KnownChannel(target) : nullptr;
}

void TIRCClient::System(TUser* sender, const QByteArray& word, const QByteArray& content) {
    emit OnSystem(sender, word, content);
    Guard();
}

void TIRCClient::HandleLine(const QByteArray& text) {
    TIrcLine line;
    // Lines that cannot be split are dropped without any signal.
    if (!SplitIrcLine(text, line)) return;
    TLineScope scope(this, &line);
    // The record goes back to the directory it came from, even when a handler replaced it.
    TUsers* users = m_users.get();
    TUser* sender = users->Add(line.SenderNick, line.SenderHost);
    TUserRef hold(users, sender);
    // Anything thrown while handling a line, TLineAbandoned included, ends only that line; the
    // framing loop goes on to the next one.
    try {
        Dispatch(sender);
    } catch (...) {
        // Whatever went wrong with this line, the next one is handled as usual.
    }
}

void TIRCClient::Dispatch(TUser* sender) {
    const TIrcLine& line = *m_line;
    const QByteArray& command = line.Command;
    const QByteArray& nick = line.SenderNick;

    bool suppress = false;
    // A slot can set suppress to take the line over; nothing else is done with it then, not even
    // the PING answer.
    emit OnRaw(sender, command, line.RawParams, suppress);
    Guard();
    if (suppress) return;

    if (IsAllDigits(command)) {
        DispatchNumeric(command.toInt(), sender);
        return;
    }

    if (command == "PRIVMSG" || command == "NOTICE") {
        const bool query = command == "PRIVMSG";
        TChannel* channel = ChannelOf(P(2));
        // Text that starts with 0x01 is a CTCP query (PRIVMSG) or reply (NOTICE) and does not
        // reach OnMessage or OnNotice.
        if (P(3).startsWith('\x01')) {
            HandleCtcp(sender, channel, query);
        } else if (query) {
            emit OnMessage(sender, channel, P(3));
        } else {
            emit OnNotice(sender, channel, P(3));
        }
    } else if (command == "JOIN") {
        if (P(2).isEmpty()) return;
        if (IsMe(nick)) {
            // Only the own JOIN creates a channel. A JOIN by someone else for an unknown channel
            // throws in KnownChannel and is dropped.
            TChannel* channel = m_channels->Add(P(2), ChannelUpdater());
            channel->Active = true;
            // Asks the server for the channel's modes; the answer is numeric 324, which
            // ParseChannelModes reads from P(3) on.
            SetMode(P(2), {}, {});
            Guard();
            emit OnJoined(channel);
        } else {
            TChannel* channel = KnownChannel(P(2));
            if (channel->IndexOfMember(nick) < 0) {
                // A member already listed (for example from a NAMES reply) is not added twice.
                channel->AddMember(m_users->Add(nick, line.SenderHost), 0, true);
            }
            emit OnJoin(sender, channel);
        }
    } else if (command == "PART") {
        // Slots read the part reason from the sender record.
        sender->Reason = P(3);
        TChannel* channel = KnownChannel(P(2));
        if (IsMe(nick)) {
            channel->Active = false;
            // LeftBy is 1 after a part and 2 after a kick.
            channel->LeftBy = 1;
            emit OnParted(channel);
            Guard();
            // The name is copied first because Delete destroys the channel that owns it. Slots see
            // the channel before it is deleted.
            m_channels->Delete(QByteArray(channel->Name()));
        } else {
            const int index = channel->IndexOfMember(nick);
            if (index >= 0) channel->RemoveMember(index, cuPart);
            emit OnPart(sender, channel, sender->Reason);
        }
    } else if (command == "KICK") {
        // For KICK, P(3) is the kicked nick and P(4) the reason, which is copied into the victim's
        // record.
        sender->Reason = P(4);
        TChannel* channel = KnownChannel(P(2));
        const QByteArray victimNick = P(3);
        if (IsMe(victimNick)) {
            channel->Active = false;
            channel->LeftBy = 2;
            emit OnKicked(sender, channel);
            Guard();
            m_channels->Delete(QByteArray(channel->Name()));
        } else {
            TUsers* users = m_users.get();
            TUser* victim = users->Add(victimNick, {});
            TUserRef hold(users, victim);
            victim->Reason = sender->Reason;
            // The victim is still listed in the channel while OnKick runs and is removed only
            // afterwards; for PART the member is removed before OnPart.
            emit OnKick(sender, victim, channel);
            Guard();
            const int index = channel->IndexOfMember(victimNick);
            if (index >= 0) channel->RemoveMember(index, cuKick);
        }
    } else if (command == "MODE") {
        if (IsIrcChannelName(P(2))) {
            // Get rather than KnownChannel: a MODE for an unknown channel is ignored without
            // abandoning the line.
            if (TChannel* channel = m_channels->Get(P(2))) {
                emit OnChannelMode(sender, channel, P(3));
                Guard();
                ParseChannelModes(sender, 2);
            }
        } else if (IsMe(P(2))) {
            emit OnUserMode();
            Guard();
            ParseUserModes();
        }
    } else if (command == "NICK") {
        const QByteArray newNick = P(2);
        if (newNick.isEmpty()) return;
        if (IsMe(nick)) {
            m_currentNick = newNick;
            emit OnNickChanged();
        } else {
            emit OnNickChange(sender, newNick);
        }
        // Slots still see the old nick on the sender, because the record is renamed only after the
        // emits.
        Guard();
        // The directory lists every record under its own nick, so renaming the record also
        // files it under the new nick; later lines from that nick find it.
        m_users->Rename(sender, newNick);
        for (int i = 0; i < m_channels->Count(); ++i) {
            TChannel* channel = m_channels->At(i);
            const int index = channel->IndexOfUser(sender);
            // Channels are told by their index of the record, which now carries the new nick.
            if (index >= 0) channel->ReportRenamed(index);
        }
    } else if (command == "QUIT") {
        sender->Reason = P(2);
        emit OnQuit(sender);
        Guard();
        // Members are found by the nick of the line, so a quitting user leaves every channel that
        // lists that nick.
        for (int i = 0; i < m_channels->Count(); ++i) {
            TChannel* channel = m_channels->At(i);
            const int index = channel->IndexOfMember(nick);
            if (index >= 0) channel->RemoveMember(index, cuQuit);
        }
    } else if (command == "INVITE") {
        emit OnInvite(sender, P(3));
    } else if (command == "KILL") {
        emit OnKill(sender, P(2), P(3));
    } else if (command == "PING") {
        // The server's token goes back unchanged. SendLine emits OnSend, which may end the
        // session, hence the Guard before OnPingPong.
        SendLine("PONG :" + P(2));
        Guard();
        emit OnPingPong();
    } else if (command == "WALLOPS") {
        emit OnWallops(sender, P(2));
    } else {
        emit OnUnknownCommand(sender, command, line.RawParams);
    }
}

void TIRCClient::DispatchNumeric(int numeric, TUser* sender) {
    const TIrcLine& line = *m_line;
    const QByteArray& raw = line.RawParams;
    // p1, p2, ... follow the target nick.
    auto p = [this](int i) -> const QByteArray& { return P(2 + i); };

    switch (numeric) {
    case 1:
    case 2:
    case 3:
    case 4:
        // The host of the welcome prefix becomes m_server, the name used in later USER lines.
        if (!line.SenderHost.isEmpty()) m_server = line.SenderHost;
        SetState(TIRCState::Connected);
        Guard();
        System(sender, "WELCOME", raw);
        return;
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 205:
    case 206:
    case 208:
    case 261:
        System(sender, "TRACE", raw);
        return;
    case 211:
    case 212:
    case 213:
    case 214:
    case 215:
    case 216:
    case 218:
    case 241:
    case 242:
    case 243:
    case 244:
        System(sender, "STATS", raw);
        return;
    case 219:
        System(sender, "STATS", p(1) + " :" + p(2));
        return;
    case 221:
        System(sender, "UMODE", p(1));
        return;
    case 251:
    case 252:
    case 253:
    case 254:
    case 255:
        System(sender, "LUSER", p(1));
        return;
    case 256:
    case 257:
    case 258:
    case 259:
        System(sender, "ADMIN", raw);
        return;
    case 301: {
        // RPL_AWAY names the away nick and its text: that user's record carries the text.
        TUsers* users = m_users.get();
        TUser* away = users->Add(p(1), {});
        TUserRef hold(users, away);
        // Slots of OnAway read the away text from the record of the nick that is away, not from
        // the server's record.
        away->Reason = p(2);
        emit OnAway(away);
        return;
    }
    case 302:
        System(sender, "USERHOST", p(1));
        return;
    case 303:
        System(sender, "ISON", p(1));
        return;
    case 305:
        // 305 and 306 confirm leaving and entering away; m_away follows the server, not the
        // request.
        m_away = false;
        emit OnUnAway();
        return;
    case 306:
        m_away = true;
        emit OnNowAway();
        return;
    case 311:
        System(sender, "WHOIS", p(1) + " is " + p(2) + "@" + p(3) + " " + p(4) + " " + p(5));
        return;
    case 312:
        System(sender, "WHOIS", p(1) + " is using " + p(2) + " :" + p(3));
        return;
    case 313:
        System(sender, "WHOIS", p(1) + " " + p(2));
        return;
    case 314:
        System(sender, "WHOWAS", p(1) + " was " + p(2) + "@" + p(3) + " " + p(4) + " " + p(5));
        return;
    case 315:
        System(sender, "WHO", p(1) + " :" + p(2));
        return;
    case 317:
        System(sender, "WHOIS", p(1) + " has been idle " + p(2) + " seconds, signed on at " + p(3));
        return;
    case 318:
        System(sender, "WHOIS", p(1) + " :" + p(2));
        return;
    case 319:
        System(sender, "WHOIS", p(1) + " is on " + p(2));
        return;
    case 321:
        System(sender, "LIST", "Start of LIST");
        return;
    case 322:
        System(sender, "LIST", p(1) + " " + p(2) + " " + p(3));
        return;
    case 323:
        System(sender, "LIST", p(1));
        return;
    case 324:
        ParseChannelModes(sender, 3);
        return;
    case 329:
        System(sender, line.Command, raw);
        return;
    case 331:
        if (TChannel* channel = m_channels->Get(p(1))) {
            channel->SetTopic({});
            emit OnNoTopic(channel);
        }
        return;
    case 332:
        if (TChannel* channel = m_channels->Get(p(1))) {
            channel->SetTopic(p(2));
            emit OnTopic(sender, channel);
        }
        return;
    case 341:
        emit OnInviting(p(2), p(1));
        return;
    case 342:
        System(sender, "SUMMON", p(1) + " has been summoned");
        return;
    case 351:
        System(sender, "VERSION", p(1) + " " + p(2) + " :" + p(3));
        return;
    case 352:
        System(sender, "WHO", p(1));
        return;
    case 353: {
        System(sender, "NAMES", p(2) + " :" + p(3));
        TChannel* channel = m_channels->Get(p(2));
        if (!channel) return;
        // Prefixes are read in this order: "@alice+" gives operator and voice for alice, "+bob"
        // voice only, "@carol" operator only; a bare "@" or "+" leaves an empty name, which is
        // skipped.
        for (QByteArray name : p(3).split(' ')) {
            int flags = 0;
            if (name.startsWith('@')) {
                flags |= mfOperator;
                name.remove(0, 1);
                if (name.endsWith('+')) {
                    flags |= mfVoice;
                    name.chop(1);
                }
            } else if (name.startsWith('+')) {
                flags |= mfVoice;
                name.remove(0, 1);
            }
            if (name.isEmpty()) continue;
            // A user already in the channel keeps the flags it has; only new names are added.
            if (TUser* known = m_users->Get(name); known && channel->HasUser(known)) continue;
            channel->AddMember(m_users->Add(name, {}), flags, false);
        }
        // The channel is told once, after the whole list, and not once for each name.
        channel->ReportNames();
        return;
    }
    case 364:
        System(sender, "LINKS", p(1) + " " + p(2) + " :" + p(3));
        return;
    case 365:
        System(sender, "LINKS", p(1) + " :" + p(2));
        return;
    case 366:
        System(sender, "NAMES", p(1) + " :" + p(2));
        return;
    case 367:
        System(sender, "BANS", p(1) + " " + p(2));
        return;
    case 368:
        System(sender, "BANS", p(1) + " :" + p(2));
        return;
    case 369:
        System(sender, "WHOWAS", p(1) + " :" + p(2));
        return;
    case 371:
    case 374:
        System(sender, "INFO", p(1));
        return;
    case 372:
    case 376:
        System(sender, "MOTD", p(1));
        return;
    case 375:
        SetState(TIRCState::Connected);
        Guard();
        System(sender, "MOTD", p(1));
        return;
    case 381:
        System(sender, "OPER", p(1));
        return;
    case 382:
        System(sender, "REHASH", p(1) + " :" + p(2));
        return;
    case 391:
        System(sender, "TIME", p(1) + " :" + p(2));
        return;
    case 392:
    case 393:
    case 394:
    case 395:
        System(sender, "USERS", p(1));
        return;
    default:
        break;
    }
    // Any numeric from 401 to 502 is treated as an error reply; any other numeric without a case
    // above reaches OnUnknownCommand.
    if (numeric >= 401 && numeric <= 502) {
        emit OnError(sender, line.Command, raw);
        Guard();
        // ERR_NICKNAMEINUSE matters only while logging on; later the old nick simply stays in use.
        if (numeric == 433 && m_state == TIRCState::LoggingOn) NickInUse();
        return;
    }
    emit OnUnknownCommand(sender, line.Command, raw);
}

void TIRCClient::NickInUse() {
    // Nick, then AltNick, then one nick from the owner; a nick refused a third time ends the
    // attempt instead of being sent again and again.
    ++m_nickRefusals;
    // With m_nick "sam" and m_altNick "sam_": the first refusal of "sam" sends "sam_". A second
    // refusal lets an OnNicksInUse slot change the refused nick, and a third refusal disconnects.
    const QByteArray refused = m_currentNick;
    QByteArray next;
    if (m_nickRefusals == 1 && IrcSameName(refused, m_nick) && !m_altNick.isEmpty() &&
        !IrcSameName(m_altNick, refused)) {
        next = m_altNick;
    } else if (m_nickRefusals <= 2) {
        // With no slot connected to OnNicksInUse, a second refusal ends the attempt.
        if (isSignalConnected(QMetaMethod::fromSignal(&TIRCClient::OnNicksInUse))) {
            next = refused;
            emit OnNicksInUse(next);
            Guard();
        }
    }
    // A slot that leaves the nick as it was, or changes only its case, ends the attempt as well.
    if (IrcSameName(next, refused)) next.clear();
    m_currentNick = next;
    if (next.isEmpty()) {
        // Forced, since the client is not Connected yet and a graceful close is never used at this
        // stage.
        Disconnect(true);
        return;
    }
    // The own record is filed under the nick now tried, so later lines from that nick find it.
    if (m_self) m_users->Rename(m_self, next);
    SendLine("NICK " + next);
}

void TIRCClient::ParseChannelModes(TUser* sender, int at) {
    // at is 2 for a MODE line and 3 for numeric 324, where the own nick comes first. The mode
    // letters follow the channel and the arguments follow the letters, taken in order.
    TChannel* channel = m_channels->Get(P(at));
    if (!channel) return;
    const QByteArray letters = P(at + 1);
    // For "+kl secret 10" the k takes "secret" and l takes "10". Removing l or k takes no
    // argument, and b takes one in both directions.
    int arg = at + 2;
    auto next = [&]() -> QByteArray { return P(arg++); };

    // Changes collect in a copy that is stored once at the end, so the channel sees one change per
    // line and not one per letter.
    int modes = channel->Modes();
    bool plus = true;
    for (char letter : letters) {
        switch (letter) {
        case '+':
            plus = true;
            break;
        case '-':
            plus = false;
            break;
        case 'p':
        case 's':
        case 'i':
        case 't':
        case 'n':
        case 'm': {
            static const QByteArray order = "psitnm";
            // The bit is the letter's position in order: 't' is at index 3, so its bit is 1 << 3 =
            // 8.
            const int bit = 1 << order.indexOf(letter);
            modes = plus ? (modes | bit) : (modes & ~bit);
            break;
        }
        case 'l':
            if (plus) {
                modes |= cmLimit;
                bool ok = false;
                // A limit that is not a number is stored as 0.
                const int limit = next().toInt(&ok);
                channel->SetLimit(ok ? limit : 0);
            } else {
                modes &= ~cmLimit;
                channel->SetLimit(0);
            }
            break;
        case 'k':
            if (plus) {
                modes |= cmKey;
                channel->SetKey(next());
            } else {
                modes &= ~cmKey;
                channel->SetKey({});
            }
            break;
        case 'o':
        case 'v': {
            const QByteArray nick = next();
            // A nick with no record still reaches the slots, with a null user.
            TUser* target = nick.isEmpty() ? nullptr : m_users->Get(nick);
            if (letter == 'o') {
                if (plus)
                    emit OnOp(sender, channel, target);
                else
                    emit OnDeop(sender, channel, target);
            } else {
                if (plus)
                    emit OnVoice(sender, channel, target);
                else
                    emit OnDevoice(sender, channel, target);
            }
            Guard();
            // Member flags change only for a nick the channel lists, after the slots have seen the
            // change.
            const int index = nick.isEmpty() ? -1 : channel->IndexOfMember(nick);
            if (index >= 0) {
                const int bit = letter == 'o' ? mfOperator : mfVoice;
                const int flags = channel->MemberFlags(index);
                channel->SetMemberFlags(index, plus ? (flags | bit) : (flags & ~bit));
            }
            break;
        }
        case 'b':
            // Ban masks are only reported; they are not stored on the channel.
            if (plus)
                emit OnBan(sender, channel, next());
            else
                emit OnUnban(sender, channel, next());
            Guard();
            break;
        default:
            break;
        }
    }
    channel->SetModes(modes);
}

void TIRCClient::ParseUserModes() {
    // Unknown letters are skipped, and OnUserModeChanged fires only when the set really changes.
    TUserModes modes = m_userMode;
    bool plus = true;
    for (char letter : P(3)) {
        TUserMode mode;
        switch (letter) {
        case '+':
            plus = true;
            continue;
        case '-':
            plus = false;
            continue;
        case 'i':
            mode = umInvisible;
            break;
        case 'o':
            mode = umOperator;
            break;
        case 's':
            mode = umServerNotices;
            break;
        case 'w':
            mode = umWallops;
            break;
        default:
            continue;
        }
        modes.setFlag(mode, plus);
    }
    if (modes == m_userMode) return;
    m_userMode = modes;
    emit OnUserModeChanged();
}

void TIRCClient::HandleCtcp(TUser* sender, TChannel* channel, bool query) {
    // The quoted text: 0x01, the command word, a blank and the arguments, 0x01.
    QByteArray body = P(3).mid(1);
    // The closing 0x01 is optional: "\x01PING 123" and "\x01PING 123\x01" give command "PING" and
    // args "123".
    if (body.endsWith('\x01')) body.chop(1);
    const int blank = body.indexOf(' ');
    const QByteArray command = blank < 0 ? body : body.left(blank);
    const QByteArray args = blank < 0 ? QByteArray() : body.mid(blank + 1);

    // DCC requests get neither a signal nor a reply.
    if (command == "DCC") return;
    // NOTICEs carry replies, so only a PRIVMSG can make this client answer.
    if (!query) {
        emit OnCTCPReply(sender, channel, command, args);
        return;
    }
    if (command == "ACTION") {
        emit OnAction(sender, channel, args);
        return;
    }
    // A slot can set suppress to answer the query itself; commands not listed below get no
    // automatic answer.
    bool suppress = false;
    emit OnCTCPQuery(sender, channel, command, args, suppress);
    Guard();
    if (suppress) return;
    // PING sends its arguments back unchanged so the sender can measure the round trip.
    if (command == "PING") {
        AutoCtcpReply(command, args);
    } else if (command == "FINGER") {
        AutoCtcpReply(command, m_replies.Finger);
    } else if (command == "USERINFO") {
        AutoCtcpReply(command, m_replies.UserInfo);
    } else if (command == "VERSION") {
        AutoCtcpReply(command, m_replies.Version);
    } else if (command == "CLIENTINFO") {
        AutoCtcpReply(command, m_replies.ClientInfo);
    } else if (command == "TIME") {
        // Local time, not UTC, in a fixed English-style format such as "Mon Jan 5 14:03:09 2026".
        AutoCtcpReply(
            command, "Local time is " +
                         QDateTime::currentDateTime().toString("ddd MMM d HH:mm:ss yyyy").toUtf8());
    }
}

void TIRCClient::AutoCtcpReply(const QByteArray& command, const QByteArray& text) {
    const QByteArray& to = m_line->SenderNick;
    // A line with no sender nick (a server prefix) gets no reply.
    if (to.isEmpty()) return;
    const qint64 now = m_clock.elapsed();
    // Sliding window: with a limit of 3 and 10000 ms, replies at 0, 2000 and 4000 block one at
    // 5000. At 10500 the entry 0 has expired, because 10500 - 0 >= 10000, so a reply goes out
    // again.
    while (!m_ctcpReplyTimes.empty() && now - m_ctcpReplyTimes.front() >= m_ctcpWindowMs) {
        m_ctcpReplyTimes.pop_front();
    }
    if (int(m_ctcpReplyTimes.size()) >= m_ctcpMaxReplies) return;
    // Only replies that are actually sent count against the limit.
    m_ctcpReplyTimes.push_back(now);
    CtcpReply(to, command, text);
}
