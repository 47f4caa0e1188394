#pragma once
// TUdpListenSocket owns the socket on the peer port: it answers search requests from the local
// song database through the sender, hands hit batches to the result list and reports private
// messages. A datagram whose length field differs from what arrived, or of another kind, is
// dropped without a word.
#include "search/AnswerLimit.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class TClientsReport;
class THitRouter;
class TLocalSongs;
class TOnlineUser;
class TOnlineUsers;
class TSearchResults;
class TWSocket;

class TUdpListenSocket : public QObject {
    QString m_createError;

    Q_OBJECT
public:
    // Nothing listens until Create.
    TUdpListenSocket(TClientsReport* sender, TSearchResults* results, QObject* parent = nullptr);
    ~TUdpListenSocket() override;

    // Listens on port (text) at Addr; false (logged) when the port cannot be had.
    bool Create(const QString& port = QStringLiteral("3593"));
    // Why the last Create failed; empty after one that worked.
    QString CreateError() const { return m_createError; }
    // The local address to listen at ("0.0.0.0": the process bind address, else any). Set before
    // Create.
    void SetAddr(const QString& address) { m_addr = address; }
    const QString& Addr() const { return m_addr; }
    TWSocket* Socket() const { return m_socket.get(); }

    // The songs that answer requests; none (the user has not logged in with a shared folder)
    // leaves requests unanswered. Not owned: the owner replaces it after a rescan of a new folder.
    void SetLocalSongs(const TLocalSongs* songs) { m_songs = songs; }
    // The users online. A source address that is none of theirs may be forged (a reflector's
    // victim), so it gets no answer bigger than its request: its request waits instead until
    // the directory lists that address (AnswerWaitingRequests, run whenever the list changes),
    // and NewSearcherWaiting asks for the directory's changes early. Without a list every source
    // is answered. Not owned.
    void SetOnlineUsers(const TOnlineUsers* users);
    // How long a request of an unlisted source waits, and how many sources wait at most.
    void SetWaitingRequestMs(int ms) { m_waitingRequestMs = ms; }
    int WaitingRequestMs() const { return m_waitingRequestMs; }
    void SetMaxWaitingRequests(int count) { m_maxWaitingRequests = count; }
    int MaxWaitingRequests() const { return m_maxWaitingRequests; }
    int WaitingRequests() const { return int(m_waiting.size()); }
    // Answers the waiting requests whose sources are now listed; drops the stale ones.
    void AnswerWaitingRequests();
    // The limits on answers (requests per source, lines per request, bytes per destination and
    // per second), to be tuned and read.
    TAnswerLimiter& Limiter() { return m_limiter; }
    const TAnswerLimiter& Limiter() const { return m_limiter; }
    // Each private message opens a window of its own, so a flood of them (from forged sources
    // too) would bury the desktop: at most MessagesPerSource messages per source address and
    // MessagesInAll from all sources together are taken in each window of MessageWindowMs;
    // the rest are dropped and counted.
    static constexpr int DefaultMessagesPerSource = 5;
    static constexpr int DefaultMessagesInAll = 20;
    static constexpr int DefaultMessageWindowMs = 10000;
    TAnswerLimiter& MessageLimiter() { return m_messageLimiter; } // per source
    // All sources not listed as users online, as one.
    TAnswerLimiter& AllMessagesLimiter() { return m_allMessagesLimiter; }
    // The users online have a budget of their own, so a forged flood does not crowd them out.
    TAnswerLimiter& ListedMessagesLimiter() { return m_listedMessagesLimiter; }
    qint64 DroppedMessages() const { return m_droppedMessages; }

    // Hit lines that answer the wishes go there before the rest reach the search's results.
    // Not owned; none: every line goes to the results.
    void SetHitRouter(THitRouter* router) { m_router = router; }

    // One received datagram and its sender's dotted address.
    void HandleDatagram(QByteArrayView datagram, const QString& fromAddr);

    // Datagrams dropped for a wrong length field, an unknown kind or a short request.
    qint64 DroppedMalformed() const { return m_droppedMalformed; }

    // The token of the reachability check under way (empty: none). A probe that carries it is
    // answered with an echo of the same size to its source, a few times at most for lost
    // echoes; a probe with any other token is dropped like any unknown datagram.
    void SetReachToken(const QByteArray& token);
    static constexpr int MaxReachEchoes = 3;
    // The probe's source port (a test feeds HandleDatagram directly).
    void SetLastSourcePort(quint16 port) { m_lastFromPort = port; }

signals:
    // A private message arrived: who sent it and the text. Without a list of users online, the
    // sender is the name as written. With one, a message from an address nobody online uses
    // shows that address (dotted) instead, and one from a user's address that names a user
    // online at another address shows the address's own user.
    void MessageReceived(const QByteArray& sender, const QByteArray& text);
    // A hit batch arrived (its body), before it is added to the results.
    void HitsReceived(const QByteArray& payload);
    // A source that is not listed began to wait for its answer: the directory's changes are
    // worth fetching early.
    void NewSearcherWaiting();
    // The directory's probe of the check under way reached this listener.
    void ReachProbeReceived();

private:
    void DataAvailable();
    void EchoReachProbe(const QString& fromAddr);
    void AnswerSearch(QByteArrayView body, const QString& fromAddr);
    bool IsListed(const QString& address) const;
    QByteArray SenderShown(QByteArrayView claimed, const std::shared_ptr<TOnlineUser>& listed,
                           const QString& fromAddr) const;

    struct WaitingRequest {
        QByteArray Body;
        QElapsedTimer Since;
    };
    QString m_addr = QStringLiteral("0.0.0.0");
    int m_waitingRequestMs = 20000;
    int m_maxWaitingRequests = 256;
    TAnswerLimiter m_limiter;
    TAnswerLimiter m_messageLimiter;
    TAnswerLimiter m_allMessagesLimiter;
    TAnswerLimiter m_listedMessagesLimiter;
    qint64 m_droppedMessages = 0;
    qint64 m_droppedMalformed = 0;
    QHash<QString, WaitingRequest> m_waiting;
    const TOnlineUsers* m_users = nullptr;
    QMetaObject::Connection m_usersConnection;

    std::unique_ptr<TWSocket> m_socket;
    TClientsReport* m_sender;
    TSearchResults* m_results;
    const TLocalSongs* m_songs = nullptr;
    THitRouter* m_router = nullptr;
    QByteArray m_buffer;
    QByteArray m_reachToken;
    int m_reachEchoes = 0;
    quint16 m_lastFromPort = 0;
};
