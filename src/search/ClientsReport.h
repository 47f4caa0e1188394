#pragma once
// TClientsReport sends every datagram the client originates: the fan-out of a search to the
// users online, the answers to other users' searches and private messages. Its one UDP socket is
// pointed at one peer after another; nothing is ever received on it.
//
// The fan-out asks the users in random order, at most BatchSize per batch, one batch every
// batch interval, until all have been asked or the result list is full.
#include "search/RequestPacer.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class TOnlineUser;
class TSearchResults;
class TWSocket;
class TAnswerLimiter;

// What the fan-out needs of one user online.
struct TSearchTarget {
    QByteArray Nick;
    QString IP;       // dotted
    int ConnType = 0; // connection type code 0..9
};

class TClientsReport : public QObject, public TRequestChannel {
    Q_OBJECT
public:
    static constexpr int BatchSize = 100;
    static constexpr int DefaultBatchIntervalMs = 10000;

    explicit TClientsReport(const QString& port = QStringLiteral("3593"),
                            QObject* parent = nullptr);
    ~TClientsReport() override;

    // Paces the fan-out; its tick runs SearchClientsTimer.
    const QTimer& Timer() const { return m_timer; }
    // The remote port of every datagram.
    void SetPort(const QString& port) { m_port = port; }
    const QString& Port() const { return m_port; }
    // The running (or last) search: users not asked yet, the filter bytes its requests carry
    // (0..255), the lowest connection type asked and the query.
    const QList<TSearchTarget>& Pending() const { return m_pending; }
    int MinFrequencyKHz() const { return m_minFrequencyKHz; }
    int MinBitrate() const { return m_minBitrate; }
    int MinSpeed() const { return m_minSpeed; }
    const QByteArray& Query() const { return m_query; }

    // The time between two batches (tests shorten it).
    void SetBatchInterval(int ms) { m_batchIntervalMs = ms; }
    int BatchInterval() const { return m_batchIntervalMs; }
    // This user's nick: the fan-out never asks it.
    void SetOwnName(const QByteArray& nick) { m_ownName = nick; }
    // The result list whose limit ends the fan-out (none: only the user list ends it).
    void SetResults(TSearchResults* results) { m_results = results; }
    // A number in 0..bound-1; seeded from the clock unless replaced.
    void SetRandomSource(std::function<quint32(quint32 bound)> random) {
        m_random = std::move(random);
    }
    // Local address of the socket ("0.0.0.0": the process bind address, else any).
    void SetLocalAddr(const QString& address) { m_localAddr = address; }
    const QString& LocalAddr() const { return m_localAddr; }
    // Replaces the socket when set: the fuzz targets and benchmarks count what would go out.
    void SetTransmitFunction(
        std::function<void(const QString& address, const QByteArray& datagram)> transmit) {
        m_transmit = std::move(transmit);
    }

    // Starts a search over users. The query goes out as given; one longer than a peer's request
    // buffer holds (more than 1019 bytes) is refused: nothing changes and the result is false.
    bool SearchClients(const QList<TSearchTarget>& users, const QByteArray& query,
                       int minFrequencyKHz, int minBitrate, int minSpeed);
    // The same over records of the users online, in directory order.
    bool SearchClients(const QList<std::shared_ptr<TOnlineUser>>& users, const QByteArray& query,
                       int minFrequencyKHz, int minBitrate, int minSpeed);
    // One batch of the fan-out.
    void SearchClientsTimer();
    // The Stop button: no further batch; hits under way still arrive.
    void StopSearch() { m_timer.stop(); }
    bool Searching() const { return m_timer.isActive(); }
    // The fan-out of the current search is over: everyone was asked a batch interval ago (time
    // for their answers), the result list is full, or the search was stopped. The timer may go
    // on ticking with nobody left to ask.
    bool FanOutEnded() const { return m_fanOutEnded || !m_timer.isActive(); }

    // The hit lines of a local search, sent to the searcher at Port. hits[0] is the own user
    // name, the rest are song lines; they go out in order in datagrams of at most 512 bytes, each
    // repeating the name. A line too long to fit beside the name is skipped.
    void AnswerClientSearch(const QString& address, QByteArrayList hits);
    // Sends ready-made datagrams to one address at Port. With a limiter, each datagram must fit
    // its byte budgets (all answers, and this address's); the rest are dropped once one does not.
    // Returns how many went out.
    int SendDatagrams(const QString& address, const QByteArrayList& datagrams,
                      TAnswerLimiter* limiter = nullptr);
    // A private message: text is the own user name, "|", the message. A text longer than a
    // peer's message buffer holds (more than 9021 bytes) is refused and false returned, rather
    // than arriving cut short.
    bool SendMessage(const QString& address, const QByteArray& text);

    // Search request datagrams sent since start.
    qint64 RequestsSent() const { return m_requestsSent; }

    // The minimum bit rate as a request carries it: at most 256, then one less when above 0
    // (peers compare "at least", so 128 goes out as 127 and 256 fits the byte as 255).
    static int WireMinBitrate(int chosen);
    static int WireMinFrequencyKHz(int chosen) { return qBound(0, chosen, 255); }
    // The request the Search button sends for these choices.
    static QByteArray SearchRequest(const QByteArray& query, int minFrequencyKHz, int minBitrate);

    // When each peer was last asked, by the fan-out and by SendRequest alike.
    const TRequestPacer& Pacer() const { return m_pacer; }
    // The least time between two requests to one peer.
    void SetRequestSpacing(int ms) { m_pacer.SetSpacingMs(ms); }
    // The pacer's clock (tests move time by hand).
    void SetPacerClock(std::function<qint64()> clock) { m_pacer.SetClock(std::move(clock)); }
    qint64 WaitBeforeRequest(const QString& address) const override {
        return m_pacer.WaitFor(address);
    }
    // One request datagram to one peer, outside any fan-out; counted and remembered.
    bool SendRequest(const QString& address, const QByteArray& datagram) override;

signals:
    // Once per search, when FanOutEnded becomes true by itself (not on StopSearch).
    void FanOutFinished();
    // A search began: its query and the filter bytes its requests carry.
    void SearchStarted(const QByteArray& query, int minFrequencyKHz, int minBitrate);

private:
    QTimer m_timer;
    QString m_port;
    QList<TSearchTarget> m_pending;
    int m_minFrequencyKHz = 0;
    int m_minBitrate = 0;
    int m_minSpeed = 0;
    QByteArray m_query;
    QString m_localAddr = QStringLiteral("0.0.0.0");
    qint64 m_requestsSent = 0;
    TRequestPacer m_pacer;
    int m_batchIntervalMs = DefaultBatchIntervalMs;
    QByteArray m_ownName;
    TSearchResults* m_results = nullptr;
    void EndFanOut();
    std::function<quint32(quint32 bound)> m_random;
    std::function<void(const QString& address, const QByteArray& datagram)> m_transmit;
    bool m_fanOutEnded = true;
    std::unique_ptr<TWSocket> m_socket;
    bool m_seeded = false;
};
