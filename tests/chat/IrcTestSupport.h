/*
 * Lets a test drive the IRC client without a network and read its events as text. FakeIrcTransport
 * stands in for the socket: the client's Open and Send land in its fields, and Feed pushes bytes
 * into the client as if they had arrived, so a test alternates Feed and TakeSent. IrcEventLog
 * connects one handler per client signal and turns each event into a line of words joined by
 * blanks, which tests compare with Has, Take or by reading Lines. Every handler is tied to the
 * log's private context object, so destroying the log cuts all of them.
 */
#pragma once
// Shared by the IRC client tests: a transport driven by the test and a log of the client's
// events as short text lines.
#include "chat/IRCClient.h"

#include <QList>
#include <QObject>

#include <ostream>

// Readable byte strings in test failure messages.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << bytes.toStdString() << '"';
}

// Counts opens, graceful closes and aborts so a test can check which way the client ended a
// connection.
class FakeIrcTransport : public TIrcTransport {
public:
    // Only records the endpoint; nothing connects, and no reply follows until the test feeds one.
    void Open(const TIrcEndpoint& endpoint) override {
        ++Opens;
        Endpoint = endpoint;
    }
    // Appends raw bytes, CR LF included, so several sends pile up in Wire until TakeSent.
    void Send(const QByteArray& bytes) override { Wire += bytes; }
    void CloseGracefully() override { ++GracefulCloses; }
    void Abort() override { ++Aborts; }
    QByteArray LocalHostName() const override { return "myhost"; }

    // OnData comes from TIrcTransport; the bytes reach the client as one read, so a test can split
    // a line across calls.
    void Feed(const QByteArray& bytes) { OnData(bytes); }
    // The lines sent since the last call, without their CR LF.
    QList<QByteArray> TakeSent() {
        // "NICK me\r\nUSER x\r\n" splits into "NICK me\r", "USER x\r" and an empty tail;
        // removeLast drops the tail, which also drops any bytes after the last LF, and chop strips
        // each CR.
        QList<QByteArray> lines = Wire.split('\n');
        lines.removeLast();
        for (QByteArray& l : lines) {
            if (l.endsWith('\r')) l.chop(1);
        }
        Wire.clear();
        return lines;
    }

    // Everything sent since the last TakeSent, in order.
    QByteArray Wire;
    TIrcEndpoint Endpoint;
    int Opens = 0;
    int GracefulCloses = 0;
    int Aborts = 0;
};

// Records every event as "Name arg arg ..."; users show as their nick ("*" for a server),
// channels as their name, none as "-". OnRaw, OnReceive and OnSend are left out unless asked for.
class IrcEventLog {
public:
    explicit IrcEventLog(TIRCClient* c, bool withUpdates = false, bool withRaw = false) {
        auto u = [](TUser* user) -> QByteArray {
            return !user ? "-" : user->Nick.isEmpty() ? "*" : user->Nick;
        };
        auto ch = [](TChannel* channel) -> QByteArray { return channel ? channel->Name() : "-"; };
        // Parts are joined with single blanks and no escaping, so a line cannot be split back into
        // its parts; tests match whole lines or their start and end.
        auto add = [this](const QList<QByteArray>& parts) { Lines.append(parts.join(' ')); };
        using C = TIRCClient;
        QObject::connect(c, &TIRCClient::OnMessage, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& t) {
                             // Message alone also records the sender's host, "-" when there is no
                             // sender.
                             add({"Message", u(a), a ? a->Host : "-", ch(b), t});
                         });
        QObject::connect(c, &TIRCClient::OnNotice, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& t) {
                             add({"Notice", u(a), ch(b), t});
                         });
        QObject::connect(c, &TIRCClient::OnAction, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& t) {
                             add({"Action", u(a), ch(b), t});
                         });
        QObject::connect(c, &TIRCClient::OnConnect, &m_context, [=] { add({"Connect"}); });
        QObject::connect(c, &TIRCClient::OnDisconnect, &m_context, [=] { add({"Disconnect"}); });
        QObject::connect(c, &TIRCClient::OnNickChanged, &m_context, [=] {
            add({"NickChanged", c->CurrentNick()});
        });
        QObject::connect(c, &TIRCClient::OnPingPong, &m_context, [=] { add({"PingPong"}); });
        QObject::connect(c, &TIRCClient::OnNowAway, &m_context, [=] { add({"NowAway"}); });
        QObject::connect(c, &TIRCClient::OnUnAway, &m_context, [=] { add({"UnAway"}); });
        QObject::connect(c, &TIRCClient::OnUserMode, &m_context, [=] { add({"UserMode"}); });
        QObject::connect(c, &TIRCClient::OnUserModeChanged, &m_context, [=] {
            add({"UserModeChanged", QByteArray::number(int(c->UserMode()))});
        });
        QObject::connect(c, &TIRCClient::OnStateChange, &m_context, [=] {
            add({"State", QByteArray::number(int(c->State()))});
        });
        QObject::connect(c, &TIRCClient::OnJoin, &m_context, [=](TUser* a, TChannel* b) {
            add({"Join", u(a), ch(b)});
        });
        QObject::connect(c, &TIRCClient::OnJoined, &m_context, [=](TChannel* b) {
            add({"Joined", ch(b)});
        });
        QObject::connect(c, &TIRCClient::OnParted, &m_context, [=](TChannel* b) {
            // The channel's LeftBy goes in as a number; the Kicked line does the same.
            add({"Parted", ch(b), QByteArray::number(b->LeftBy)});
        });
        QObject::connect(c, &TIRCClient::OnNoTopic, &m_context, [=](TChannel* b) {
            add({"NoTopic", ch(b)});
        });
        QObject::connect(c, &TIRCClient::OnPart, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& r) {
                             add({"Part", u(a), ch(b), r});
                         });
        QObject::connect(c, &TIRCClient::OnKick, &m_context, [=](TUser* a, TUser* v, TChannel* b) {
            // The reason is read from the kicked user's Reason field, not passed with the signal.
            add({"Kick", u(a), u(v), ch(b), v->Reason});
        });
        QObject::connect(c, &TIRCClient::OnKicked, &m_context, [=](TUser* a, TChannel* b) {
            add({"Kicked", u(a), ch(b), QByteArray::number(b->LeftBy)});
        });
        QObject::connect(c, &TIRCClient::OnNickChange, &m_context,
                         [=](TUser* a, const QByteArray& n) {
                             add({"NickChange", u(a), n});
                         });
        QObject::connect(c, &TIRCClient::OnTopic, &m_context, [=](TUser* a, TChannel* b) {
            add({"Topic", u(a), ch(b), b->Topic()});
        });
        QObject::connect(c, &TIRCClient::OnQuit, &m_context, [=](TUser* a) {
            // Like Kick, the reason comes from the user object's Reason field.
            add({"Quit", u(a), a->Reason});
        });
        QObject::connect(c, &TIRCClient::OnAway, &m_context, [=](TUser* a) {
            add({"Away", u(a), a->Reason});
        });
        QObject::connect(c, &TIRCClient::OnInvite, &m_context, [=](TUser* a, const QByteArray& b) {
            add({"Invite", u(a), b});
        });
        QObject::connect(c, &TIRCClient::OnError, &m_context,
                         [=](TUser* a, const QByteArray& n, const QByteArray& e) {
                             // An empty nick argument prints as "-" so the word count stays the
                             // same.
                             add({"Error", u(a), n.isEmpty() ? "-" : n, e});
                         });
        QObject::connect(c, &TIRCClient::OnWallops, &m_context, [=](TUser* a, const QByteArray& t) {
            add({"Wallops", u(a), t});
        });
        QObject::connect(c, &TIRCClient::OnSystem, &m_context,
                         [=](TUser* a, const QByteArray& w, const QByteArray& t) {
                             // The sender is left out of System lines; only the kind and text are
                             // kept.
                             add({"System", w, t});
                         });
        QObject::connect(c, &TIRCClient::OnOp, &m_context, [=](TUser* a, TChannel* b, TUser* t) {
            add({"Op", u(a), ch(b), u(t)});
        });
        QObject::connect(c, &TIRCClient::OnDeop, &m_context, [=](TUser* a, TChannel* b, TUser* t) {
            add({"Deop", u(a), ch(b), u(t)});
        });
        QObject::connect(c, &TIRCClient::OnVoice, &m_context, [=](TUser* a, TChannel* b, TUser* t) {
            add({"Voice", u(a), ch(b), u(t)});
        });
        QObject::connect(c, &TIRCClient::OnDevoice, &m_context,
                         [=](TUser* a, TChannel* b, TUser* t) {
                             add({"Devoice", u(a), ch(b), u(t)});
                         });
        QObject::connect(c, &TIRCClient::OnBan, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& m) {
                             add({"Ban", u(a), ch(b), m});
                         });
        QObject::connect(c, &TIRCClient::OnUnban, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& m) {
                             add({"Unban", u(a), ch(b), m});
                         });
        QObject::connect(c, &TIRCClient::OnChannelMode, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& m) {
                             add({"ChannelMode", u(a), ch(b), m});
                         });
        QObject::connect(c, &TIRCClient::OnInviting, &m_context,
                         [=](const QByteArray& n, const QByteArray& b) {
                             add({"Inviting", n, b});
                         });
        QObject::connect(c, &TIRCClient::OnKill, &m_context,
                         [=](TUser* a, const QByteArray& v, const QByteArray& r) {
                             add({"Kill", u(a), v, r});
                         });
        QObject::connect(c, &TIRCClient::OnUnknownCommand, &m_context,
                         [=](TUser* a, const QByteArray& w, const QByteArray& t) {
                             add({"Unknown", u(a), w.isEmpty() ? "-" : w, t});
                         });
        QObject::connect(
            c, &TIRCClient::OnCTCPQuery, &m_context,
            [=](TUser* a, TChannel* b, const QByteArray& w, const QByteArray& t, bool&) {
                // The suppress flag is left as it is, so logging never changes whether the client
                // answers; another handler may still set it.
                add({"CTCPQuery", u(a), ch(b), w, t});
            });
        QObject::connect(c, &TIRCClient::OnCTCPReply, &m_context,
                         [=](TUser* a, TChannel* b, const QByteArray& w, const QByteArray& t) {
                             add({"CTCPReply", u(a), ch(b), w, t});
                         });
        // Update lines carry the update type and info as numbers and appear only with withUpdates.
        if (withUpdates) {
            QObject::connect(c, &TIRCClient::OnChannelUpdate, &m_context,
                             [=](TChannel* b, TChannelUpdateType t, TUser* a, int info) {
                                 add({"Update", ch(b), QByteArray::number(int(t)), u(a),
                                      QByteArray::number(info)});
                             });
        }
        // Receive and Send carry whole lines; Raw has the sender, the command or "-", and the rest
        // of the text.
        if (withRaw) {
            QObject::connect(c, &TIRCClient::OnReceive, &m_context, [=](const QByteArray& l) {
                add({"Receive", l});
            });
            QObject::connect(c, &TIRCClient::OnSend, &m_context, [=](const QByteArray& l) {
                add({"Send", l});
            });
            QObject::connect(c, &TIRCClient::OnRaw, &m_context,
                             [=](TUser* a, const QByteArray& w, const QByteArray& t, bool&) {
                                 add({"Raw", u(a), w.isEmpty() ? "-" : w, t});
                             });
        }
    }

    // Returns the lines so far and leaves Lines empty, so a test can compare one step at a time.
    QList<QByteArray> Take() { return std::exchange(Lines, {}); }
    // Exact match against a whole line.
    bool Has(const QByteArray& line) const { return Lines.contains(line); }

    // Declared before m_context, so the context and its connections are destroyed first and no
    // handler can append to a destroyed list.
    QList<QByteArray> Lines;

private:
    // Ends every connection when the log goes, even while its client lives on.
    QObject m_context;
};
