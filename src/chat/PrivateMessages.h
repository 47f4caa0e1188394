#pragma once
// Private messages between users online: a message travels as "own nick|text" in one datagram to
// the receiver's UDP port, and every message that arrives opens a window of its own. This holds
// the sending rule, the hand-over of arrivals to the views, the tray's waiting-message state and
// the lists of closed message windows that the one-second timer frees; nothing here needs a
// widget.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class TConversations;

class TPrivateMessages : public QObject {
    Q_OBJECT
public:
    // The sender's message buffer holds 9024 bytes: a body (nick, "|", text) of at most 9021.
    static constexpr int MaxBodyBytes = 9021;

    enum class TSendResult { Sent, NotLoggedIn, UnknownUser };
    // The two kinds of message window, each with its own list of closed windows.
    enum TWindowKind { SendWindows = 0, IncomingWindows = 1 };

    explicit TPrivateMessages(QObject* parent = nullptr);
    ~TPrivateMessages() override;

    // --- what the owner answers, set once -------------------------------------------------
    // True when nick, shared folder and connection type are all set (unset: logged in).
    void SetLoggedInQuery(std::function<bool()> query) { m_loggedIn = std::move(query); }
    // The user name this client is known by (unset: empty).
    void SetOwnNickQuery(std::function<QByteArray()> query) { m_ownNick = std::move(query); }
    // The IP address of the first user online whose nick equals nick exactly; empty: none.
    void SetUserAddressQuery(std::function<QString(const QByteArray& nick)> query) {
        m_findUserAddress = std::move(query);
    }

    // Where the messages sent and received are kept (unset: nowhere).
    void SetConversations(TConversations* conversations) { m_conversations = conversations; }

    // Sends one message: the text goes as typed (inner line breaks and an empty text included,
    // line breaks at its end dropped), cut so that the body fits the datagram. A user not logged in
    // gets NeedLogin; a receiver not online is a silent no-op.
    TSendResult SendMessageToOtherUser(const QByteArray& name, const QByteArray& text);
    // A message typed in a conversation: inner line breaks travel as CR LF, as from the message
    // windows. Empty when sent, else why not ("log in first", "ann is not online").
    QString SendTyped(const QString& nick, const QString& text);
    // The body a message to a user becomes: own nick, "|", text, cut to MaxBodyBytes.
    QByteArray MessageBody(const QByteArray& text) const;

    // A private message arrived (the datagram listener's hook): IncomingMessage follows.
    void MessageReceived(const QByteArray& sender, const QByteArray& text);

    // --- message windows -------------------------------------------------------------------
    // A window was closed by one of its buttons: it is freed later by FreeClosedWindows, never from
    // inside its own handler.
    void QueueForFreeing(QObject* window, TWindowKind kind);
    // Frees the first closed window of each list: at most one per list and tick of a 1 s timer.
    void FreeClosedWindows();
    void StartTimer() { m_freeTimer.start(); }
    void StopTimer() { m_freeTimer.stop(); }
    int ClosedWindowCount(TWindowKind kind) const { return int(m_closed[kind].size()); }

    // An incoming-message window was shown or hidden; the tray flashes while one is shown.
    void IncomingShown();
    void IncomingHidden();
    bool Flashing() const { return m_shownIncoming > 0; }

signals:
    // Sends one private-message datagram with this body to the address.
    void SendDatagram(const QString& address, const QByteArray& body);
    // The login dialog should open (the console prints needlogin).
    void NeedLogin();
    // A message arrived: a new incoming-message window opens for it.
    void IncomingMessage(const QByteArray& sender, const QByteArray& text);
    void FlashingChanged(bool flashing);

private:
    QTimer m_freeTimer;
    std::function<bool()> m_loggedIn;
    std::function<QByteArray()> m_ownNick;
    std::function<QString(const QByteArray& nick)> m_findUserAddress;
    QList<QPointer<QObject>> m_closed[2];
    TConversations* m_conversations = nullptr; // outlives this (the owner sees to it)
    int m_shownIncoming = 0;
};
