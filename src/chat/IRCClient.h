#pragma once
// TIRCClient: the client side of IRC over one TCP connection. It frames the stream into lines,
// takes each line apart, keeps the directories of the channels it is in and the users it has
// seen, answers server PINGs and CTCP queries by itself and reports everything else through
// its events. It knows nothing of any window.
//
// Events are signals, raised synchronously from within the socket's notifications (direct
// connections), like those of TWSocket. Pointers to users and channels passed with them are
// valid during the handler only. A handler may call any operation of the client (Connect and
// Disconnect included); the rest of the line being handled is then dropped. To destroy the
// client from a handler, use deleteLater().
//
// Nothing received is ever sent back raw: every line goes out through SendLine, which turns
// CR, LF and NUL into blanks and cuts the line to 512 bytes with its CR LF.
#include "chat/IrcDirectory.h"
#include "chat/IrcLine.h"
#include "chat/IrcTransport.h"

#include <QElapsedTimer>
#include <QFlags>
#include <QObject>

#include <deque>
#include <memory>
#include <vector>

enum class TIRCState { Disconnected = 0, Connecting = 1, LoggingOn = 2, Connected = 3 };

// This client's user modes, one per mode letter i, o, s, w.
enum TUserMode {
    umInvisible = 0x01,
    umOperator = 0x02,
    umServerNotices = 0x04,
    umWallops = 0x08,
};
Q_DECLARE_FLAGS(TUserModes, TUserMode)
Q_DECLARE_OPERATORS_FOR_FLAGS(TUserModes)

// Texts returned to CTCP queries.
struct TReplies {
    QByteArray Finger;
    QByteArray Version;
    QByteArray UserInfo;
    QByteArray ClientInfo;
};

class TIRCClient : public QObject {
    Q_OBJECT
public:
    // The client talks through a TWSocket of its own.
    explicit TIRCClient(QObject* parent = nullptr);
    // The client talks through the given transport (tests, fuzzing, other socket layers).
    explicit TIRCClient(std::unique_ptr<TIrcTransport> transport, QObject* parent = nullptr);
    ~TIRCClient() override;

    // Properties. Each string setter stores only a value that differs from the current one.
    // Reading Nick while not Disconnected yields CurrentNick; setting it while logging on or
    // connected sends a NICK line instead and the server's echo changes CurrentNick.
    QByteArray Nick() const;
    void SetNick(const QByteArray& nick);
    QByteArray AltNick() const { return m_altNick; }
    void SetAltNick(const QByteArray& nick) { Store(m_altNick, nick); }
    QByteArray Username() const { return m_username; }
    void SetUsername(const QByteArray& name) { Store(m_username, name); }
    QByteArray RealName() const { return m_realName; }
    void SetRealName(const QByteArray& name) { Store(m_realName, name); }
    // Host to connect to; the welcome replies replace it by the server's own name.
    QByteArray Server() const { return m_server; }
    void SetServer(const QByteArray& server) { Store(m_server, server); }
    QByteArray Port() const { return m_port; }
    void SetPort(const QByteArray& port) { Store(m_port, port); }
    // A PASS line is sent only when the password is not empty.
    QByteArray Password() const { return m_password; }
    void SetPassword(const QByteArray& password) { Store(m_password, password); }
    // Modes as last reported by the server; the setter is ignored unless Disconnected.
    TUserModes UserMode() const { return m_userMode; }
    void SetUserMode(TUserModes modes);
    // SOCKS proxy; an empty server means a direct connection.
    QByteArray SocksServer() const { return m_socksServer; }
    void SetSocksServer(const QByteArray& server) { Store(m_socksServer, server); }
    QByteArray SocksPort() const { return m_socksPort; }
    void SetSocksPort(const QByteArray& port) { Store(m_socksPort, port); }
    // Local address the connection is bound to; empty: any.
    QByteArray LocalAddr() const { return m_localAddr; }
    void SetLocalAddr(const QByteArray& addr) { Store(m_localAddr, addr); }

    TIRCState State() const { return m_state; }
    QByteArray CurrentNick() const { return m_currentNick; }
    bool Away() const { return m_away; }
    TUsers& Users() { return *m_users; }
    TChannels& Channels() { return *m_channels; }
    TReplies& Replies() { return m_replies; }

    // Automatic CTCP answers are limited to maxReplies within windowMs (3 in 10 s at first),
    // so a flood of queries cannot get this client thrown off the server for flooding.
    void SetCtcpReplyLimit(int maxReplies, int windowMs);

    // Operations. Everything sent goes through SendLine; none changes local state.
    // Connect drops a running connection, empties both directories and starts a new attempt.
    void Connect();
    // Closes gracefully (queued lines still leave) only when Connected and not forced. No
    // OnDisconnect follows: that event reports a connection that ended without being asked.
    void Disconnect(bool force);
    // Sends one line (CR LF is added); while Disconnected, reports "Not connected to server."
    // through OnError instead.
    void SendLine(const QByteArray& line);
    void Say(const QByteArray& target, const QByteArray& text);
    void Notice(const QByteArray& target, const QByteArray& text);
    void CtcpReply(const QByteArray& nick, const QByteArray& command, const QByteArray& text);
    void Join(const QByteArray& channel, const QByteArray& key = {});
    void Part(const QByteArray& channel, const QByteArray& reason = {});
    void Quit(const QByteArray& reason);
    void SetMode(const QByteArray& target, const QByteArray& modes, const QByteArray& args);

signals:
    // ---- Events, raised at emit time; a handler may disconnect itself or connect others.
    // "User" is the record of the line's sender (for server replies: empty nick, the server's
    // name as host). Channel is null for a message addressed to this client.
    void OnMessage(TUser* User, TChannel* Channel, const QByteArray& Content);
    void OnNotice(TUser* User, TChannel* Channel, const QByteArray& Content);
    void OnAction(TUser* User, TChannel* Channel, const QByteArray& Content);
    void OnConnect();
    // The connection ended from the other side, or the connect failed.
    void OnDisconnect();
    void OnNickChanged();
    void OnPingPong();
    void OnNowAway();
    void OnUnAway();
    void OnUserModeChanged();
    void OnStateChange();
    void OnJoin(TUser* User, TChannel* Channel);
    void OnJoined(TChannel* Channel);
    void OnParted(TChannel* Channel);
    void OnNoTopic(TChannel* Channel);
    void OnPart(TUser* User, TChannel* Channel, const QByteArray& Reason);
    void OnKick(TUser* User, TUser* Victim, TChannel* Channel);
    void OnKicked(TUser* User, TChannel* Channel);
    // User still bears the old nick; NewNick is the nick it changes to.
    void OnNickChange(TUser* User, const QByteArray& NewNick);
    void OnTopic(TUser* User, TChannel* Channel);
    void OnQuit(TUser* User);
    // User is the record of the nick that is away; its Reason holds the away text.
    void OnAway(TUser* User);
    void OnNames(const QList<QByteArray>& Names); // never raised
    void OnInvite(TUser* User, const QByteArray& Channel);
    // Numeric is empty (and User null) for the client's own errors.
    void OnError(TUser* User, const QByteArray& Numeric, const QByteArray& Error);
    void OnWallops(TUser* User, const QByteArray& Content);
    void OnSystem(TUser* User, const QByteArray& Command, const QByteArray& Content);
    // Setting Suppress stops the line's further handling.
    void OnRaw(TUser* User, const QByteArray& Command, const QByteArray& Content, bool& Suppress);
    // Target is null when the nick is not in the user directory.
    void OnOp(TUser* User, TChannel* Channel, TUser* Target);
    void OnDeop(TUser* User, TChannel* Channel, TUser* Target);
    void OnVoice(TUser* User, TChannel* Channel, TUser* Target);
    void OnDevoice(TUser* User, TChannel* Channel, TUser* Target);
    void OnBan(TUser* User, TChannel* Channel, const QByteArray& Hostmask);
    void OnUnban(TUser* User, TChannel* Channel, const QByteArray& Hostmask);
    void OnChannelMode(TUser* User, TChannel* Channel, const QByteArray& Modes);
    void OnChannelModeChanged(TUser* User, TChannel* Channel); // never raised
    void OnUserMode();
    void OnInviting(const QByteArray& Nick, const QByteArray& Channel);
    void OnKill(TUser* User, const QByteArray& Victim, const QByteArray& Reason);
    void OnUnknownCommand(TUser* User, const QByteArray& Command, const QByteArray& Content);
    // Setting Suppress stops the automatic answer.
    void OnCTCPQuery(TUser* User, TChannel* Channel, const QByteArray& Command,
                     const QByteArray& Args, bool& Suppress);
    void OnCTCPReply(TUser* User, TChannel* Channel, const QByteArray& Command,
                     const QByteArray& Args);
    void OnSend(const QByteArray& Line);
    void OnReceive(const QByteArray& Line);
    // A nick was refused while logging on and AltNick is used up (or unusable): the handler
    // may put another nick into Nick, which holds the refused one. Left empty or unchanged, or
    // with nothing connected, the attempt ends with a forced Disconnect, as it does at the third
    // refused nick of a logon.
    void OnNicksInUse(QByteArray& Nick);
    void OnSocketError(QObject* Socket, const QByteArray& Msg); // never raised
    // Every change to a channel of the directory (see TChannelUpdateType).
    void OnChannelUpdate(TChannel* Sender, TChannelUpdateType Type, TUser* User, int Info);

private:
    struct TLineAbandoned {};
    class TLineScope;

    void Init();
    TChannelUpdate ChannelUpdater();
    void Store(QByteArray& field, const QByteArray& value) {
        if (field != value) field = value;
    }
    void SetState(TIRCState state);
    void NewDirectories();

    void TransportConnected(int error);
    void TransportData(const QByteArray& bytes);
    void TransportClosed(int error);
    void ConnectionLost();

    void HandleLine(const QByteArray& line);
    void Dispatch(TUser* sender);
    void DispatchNumeric(int numeric, TUser* sender);
    void HandleCtcp(TUser* sender, TChannel* channel, bool query);
    void ParseChannelModes(TUser* sender, int at);
    void ParseUserModes();
    void NickInUse();
    void AutoCtcpReply(const QByteArray& command, const QByteArray& text);

    // Throws TLineAbandoned when a handler connected or disconnected meanwhile.
    void Guard() const;
    TChannel* ChannelOf(const QByteArray& target) const;
    TChannel* KnownChannel(const QByteArray& name) const;
    bool IsMe(const QByteArray& nick) const { return IrcSameName(nick, m_currentNick); }
    const QByteArray& P(int index) const; // parameter of the current line, empty past the end
    void System(TUser* sender, const QByteArray& word, const QByteArray& content);

    std::unique_ptr<TIrcTransport> m_transport;

    QByteArray m_nick = "Nick";
    QByteArray m_altNick = "OtherNick";
    QByteArray m_username = "username";
    QByteArray m_realName = "Real name";
    QByteArray m_server;
    QByteArray m_port = "6667";
    QByteArray m_password;
    TUserModes m_userMode;
    QByteArray m_socksServer;
    QByteArray m_socksPort;
    QByteArray m_localAddr;

    TIRCState m_state = TIRCState::Disconnected;
    QByteArray m_currentNick;
    bool m_away = false;
    int m_nickRefusals = 0;
    std::unique_ptr<TUsers> m_users;
    std::unique_ptr<TChannels> m_channels;
    TUser* m_self = nullptr;
    TReplies m_replies;

    QByteArray m_buffer;
    bool m_discardingLine = false;
    bool m_framing = false;
    const TIrcLine* m_line = nullptr; // the line being handled

    // Changes on every Connect and Disconnect; a line whose handling sees it change stops.
    quint64 m_session = 0;
    quint64 m_lineSession = 0;
    int m_lineDepth = 0;
    // Directories replaced while a line was being handled live on until its handling ends.
    struct TRetired {
        std::unique_ptr<TUsers> Users;       // freed last:
        std::unique_ptr<TChannels> Channels; // channels give their members back first
    };
    std::vector<TRetired> m_retired;

    int m_ctcpMaxReplies = 3;
    int m_ctcpWindowMs = 10000;
    QElapsedTimer m_clock;
    std::deque<qint64> m_ctcpReplyTimes;
};
