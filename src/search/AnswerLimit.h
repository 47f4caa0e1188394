#pragma once
// Limits on what the listener sends in answer to search requests. A request is ten bytes with a
// source address anyone can forge, while its answer can be hundreds of 512-byte datagrams: left
// alone, the listener would flood whatever address a forger names. So each request gets at most
// MaxHitLines lines, each source address at most SourceRequests answered requests per
// SourceWindowMs, each destination at most DestinationBytes of answers, given back over
// DestinationRefillMs, and all answers together at most BytesPerSecond.
//
// The per-destination budget is what bounds a forger who names a user online: it does not grow
// with the number of requests, so a forged flood gets a few answers and then a trickle, while a
// real search (one request per search) still gets its first several datagrams of hits.
//
// The per-address table has a fixed number of slots, so forged sources can never make it grow.
// When the slots an address may use are all taken, the entry with the fewest requests gives way:
// a new searcher is always answered, and an address held at its limit stays held while one-off
// forged sources push each other out. The byte budget bounds the total in every case.
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QString>

#include <array>
#include <functional>

class TAnswerLimiter {
public:
    static constexpr int DefaultMaxHitLines = 500;
    static constexpr int DefaultSourceRequests = 5;
    static constexpr int DefaultSourceWindowMs = 10000;
    static constexpr qint64 DefaultBytesPerSecond = 128 * 1024;
    // 8 KB (sixteen full datagrams, some eighty hit lines) at once, then about 270 bytes a
    // second: a forged flood of small requests is amplified some 20 times, not thousands.
    static constexpr qint64 DefaultDestinationBytes = 8 * 1024;
    static constexpr int DefaultDestinationRefillMs = 30000;
    static constexpr int Slots = 1024;
    static constexpr int Ways = 8; // slots searched per address

    TAnswerLimiter();

    // Limits; 0 (or less) lifts the one named.
    void SetMaxHitLines(int lines) { m_maxHitLines = lines; }
    int MaxHitLines() const { return m_maxHitLines; }
    void SetSourceRequests(int requests) { m_sourceRequests = requests; }
    int SourceRequests() const { return m_sourceRequests; }
    void SetSourceWindowMs(int ms) { m_sourceWindowMs = ms; }
    int SourceWindowMs() const { return m_sourceWindowMs; }
    void SetBytesPerSecond(qint64 bytes) { m_bytesPerSecond = bytes; }
    qint64 BytesPerSecond() const { return m_bytesPerSecond; }
    // The bytes one destination may get at once, and the time in which an empty budget fills
    // again (0 or less: at once).
    void SetDestinationBytes(qint64 bytes) { m_destinationBytes = bytes; }
    qint64 DestinationBytes() const { return m_destinationBytes; }
    void SetDestinationRefillMs(int ms) { m_destinationRefillMs = ms; }
    int DestinationRefillMs() const { return m_destinationRefillMs; }

    // Milliseconds from any fixed start; tests replace it to move time by hand.
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    // Whether a request from this address may be answered now; counts it when it may, counts a
    // drop when it may not.
    bool AdmitRequest(const QString& address);
    // Whether a datagram of this many bytes may go out now, to anyone; takes them from the
    // budget of all answers when it may, counts a drop when it may not.
    bool SpendBytes(qint64 bytes);
    // The same for a datagram to this address: it must fit the destination's budget as well.
    // Nothing is taken from either budget when it does not fit both.
    bool SpendBytes(const QString& address, qint64 bytes);

    // Counters since start, for the benchmark and the log-free reporting of drops.
    qint64 RequestsAdmitted() const { return m_requestsAdmitted; }
    qint64 RequestsDroppedBySource() const { return m_requestsDroppedBySource; }
    qint64 DatagramsDroppedByBudget() const { return m_datagramsDroppedByBudget; }
    qint64 DatagramsDroppedByDestination() const { return m_datagramsDroppedByDestination; }

private:
    int m_maxHitLines = DefaultMaxHitLines;
    int m_sourceRequests = DefaultSourceRequests;
    int m_sourceWindowMs = DefaultSourceWindowMs;
    qint64 m_bytesPerSecond = DefaultBytesPerSecond;
    qint64 m_destinationBytes = DefaultDestinationBytes;
    int m_destinationRefillMs = DefaultDestinationRefillMs;
    qint64 m_requestsAdmitted = 0;
    qint64 m_requestsDroppedBySource = 0;
    qint64 m_datagramsDroppedByBudget = 0;
    qint64 m_datagramsDroppedByDestination = 0;
    std::function<qint64()> m_clock;
    struct Slot {
        quint64 Key = 0; // 0: free
        qint64 WindowStart = 0;
        int Count = 0;
        double Spent = 0; // of the destination budget, as of SpentAt
        qint64 SpentAt = 0;
    };
    quint64 KeyOf(const QString& address) const;
    qint64 Now() const;
    bool WindowLive(const Slot& s, qint64 now) const;
    // The destination bytes still owed back at now.
    double SpentNow(const Slot& s, qint64 now) const;
    // The slot of this address, taken over from the least worthy one when it has none.
    Slot& SlotFor(const QString& address, qint64 now);
    // Takes back what the budget of all answers got since the last call.
    void RefillAll(qint64 now);

    std::array<Slot, Slots> m_slots{};
    size_t m_seed;
    QElapsedTimer m_elapsed;
    double m_tokens = 0;
    qint64 m_lastRefill = -1;
};
