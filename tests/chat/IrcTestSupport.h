#pragma once
// Shared by the IRC client tests: a transport driven by the test and a log of the client's
// events as short text lines.
#include "chat/IRCClient.h"

#include <QList>

#include <ostream>

// Readable byte strings in test failure messages.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << bytes.toStdString() << '"';
}

class FakeIrcTransport : public TIrcTransport {
public:
    void Open(const TIrcEndpoint& endpoint) override {
        ++Opens;
        Endpoint = endpoint;
    }
    void Send(const QByteArray& bytes) override { Wire += bytes; }
    void CloseGracefully() override { ++GracefulCloses; }
    void Abort() override { ++Aborts; }
    QByteArray LocalHostName() const override { return "myhost"; }

    void Feed(const QByteArray& bytes) { OnData(bytes); }
    // The lines sent since the last call, without their CR LF.
    QList<QByteArray> TakeSent() {
        QList<QByteArray> lines = Wire.split('\n');
        lines.removeLast();
        for (QByteArray& l : lines) {
            if (l.endsWith('\r')) l.chop(1);
        }
        Wire.clear();
        return lines;
    }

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
        auto add = [this](const QList<QByteArray>& parts) { Lines.append(parts.join(' ')); };
        using C = TIRCClient;
        c->OnMessage = [=](TUser* a, TChannel* b, const QByteArray& t) {
            add({"Message", u(a), a ? a->Host : "-", ch(b), t});
        };
        c->OnNotice = [=](TUser* a, TChannel* b, const QByteArray& t) {
            add({"Notice", u(a), ch(b), t});
        };
        c->OnAction = [=](TUser* a, TChannel* b, const QByteArray& t) {
            add({"Action", u(a), ch(b), t});
        };
        c->OnConnect = [=] { add({"Connect"}); };
        c->OnDisconnect = [=] { add({"Disconnect"}); };
        c->OnNickChanged = [=] { add({"NickChanged", c->CurrentNick()}); };
        c->OnPingPong = [=] { add({"PingPong"}); };
        c->OnNowAway = [=] { add({"NowAway"}); };
        c->OnUnAway = [=] { add({"UnAway"}); };
        c->OnUserMode = [=] { add({"UserMode"}); };
        c->OnUserModeChanged = [=] {
            add({"UserModeChanged", QByteArray::number(int(c->UserMode()))});
        };
        c->OnStateChange = [=] { add({"State", QByteArray::number(int(c->State()))}); };
        c->OnJoin = [=](TUser* a, TChannel* b) { add({"Join", u(a), ch(b)}); };
        c->OnJoined = [=](TChannel* b) { add({"Joined", ch(b)}); };
        c->OnParted = [=](TChannel* b) { add({"Parted", ch(b), QByteArray::number(b->LeftBy)}); };
        c->OnNoTopic = [=](TChannel* b) { add({"NoTopic", ch(b)}); };
        c->OnPart = [=](TUser* a, TChannel* b, const QByteArray& r) {
            add({"Part", u(a), ch(b), r});
        };
        c->OnKick = [=](TUser* a, TUser* v, TChannel* b) {
            add({"Kick", u(a), u(v), ch(b), v->Reason});
        };
        c->OnKicked = [=](TUser* a, TChannel* b) {
            add({"Kicked", u(a), ch(b), QByteArray::number(b->LeftBy)});
        };
        c->OnNickChange = [=](TUser* a, const QByteArray& n) { add({"NickChange", u(a), n}); };
        c->OnTopic = [=](TUser* a, TChannel* b) { add({"Topic", u(a), ch(b), b->Topic()}); };
        c->OnQuit = [=](TUser* a) { add({"Quit", u(a), a->Reason}); };
        c->OnAway = [=](TUser* a) { add({"Away", u(a), a->Reason}); };
        c->OnInvite = [=](TUser* a, const QByteArray& b) { add({"Invite", u(a), b}); };
        c->OnError = [=](TUser* a, const QByteArray& n, const QByteArray& e) {
            add({"Error", u(a), n.isEmpty() ? "-" : n, e});
        };
        c->OnWallops = [=](TUser* a, const QByteArray& t) { add({"Wallops", u(a), t}); };
        c->OnSystem = [=](TUser* a, const QByteArray& w, const QByteArray& t) {
            add({"System", w, t});
        };
        c->OnOp = [=](TUser* a, TChannel* b, TUser* t) { add({"Op", u(a), ch(b), u(t)}); };
        c->OnDeop = [=](TUser* a, TChannel* b, TUser* t) { add({"Deop", u(a), ch(b), u(t)}); };
        c->OnVoice = [=](TUser* a, TChannel* b, TUser* t) { add({"Voice", u(a), ch(b), u(t)}); };
        c->OnDevoice = [=](TUser* a, TChannel* b, TUser* t) {
            add({"Devoice", u(a), ch(b), u(t)});
        };
        c->OnBan = [=](TUser* a, TChannel* b, const QByteArray& m) {
            add({"Ban", u(a), ch(b), m});
        };
        c->OnUnban = [=](TUser* a, TChannel* b, const QByteArray& m) {
            add({"Unban", u(a), ch(b), m});
        };
        c->OnChannelMode = [=](TUser* a, TChannel* b, const QByteArray& m) {
            add({"ChannelMode", u(a), ch(b), m});
        };
        c->OnInviting = [=](const QByteArray& n, const QByteArray& b) { add({"Inviting", n, b}); };
        c->OnKill = [=](TUser* a, const QByteArray& v, const QByteArray& r) {
            add({"Kill", u(a), v, r});
        };
        c->OnUnknownCommand = [=](TUser* a, const QByteArray& w, const QByteArray& t) {
            add({"Unknown", u(a), w.isEmpty() ? "-" : w, t});
        };
        c->OnCTCPQuery = [=](TUser* a, TChannel* b, const QByteArray& w, const QByteArray& t,
                             bool&) {
            add({"CTCPQuery", u(a), ch(b), w, t});
        };
        c->OnCTCPReply = [=](TUser* a, TChannel* b, const QByteArray& w, const QByteArray& t) {
            add({"CTCPReply", u(a), ch(b), w, t});
        };
        if (withUpdates) {
            c->OnChannelUpdate = [=](TChannel* b, TChannelUpdateType t, TUser* a, int info) {
                add({"Update", ch(b), QByteArray::number(int(t)), u(a), QByteArray::number(info)});
            };
        }
        if (withRaw) {
            c->OnReceive = [=](const QByteArray& l) { add({"Receive", l}); };
            c->OnSend = [=](const QByteArray& l) { add({"Send", l}); };
            c->OnRaw = [=](TUser* a, const QByteArray& w, const QByteArray& t, bool&) {
                add({"Raw", u(a), w.isEmpty() ? "-" : w, t});
            };
        }
    }

    QList<QByteArray> Take() { return std::exchange(Lines, {}); }
    bool Has(const QByteArray& line) const { return Lines.contains(line); }

    QList<QByteArray> Lines;
};
