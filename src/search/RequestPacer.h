#pragma once
// Peers count the search requests each source sends them and stop answering a source that asks
// too often. The pacer remembers when each address last got a request from us, so that the
// senders that may wait (the wishlist) never ask one peer twice within the spacing.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class TRequestPacer {
public:
    static constexpr int DefaultSpacingMs = 3000;
    // Entries older than the spacing are dropped once the table holds this many.
    static constexpr int PruneAbove = 4096;

    TRequestPacer();

    // The least time between two requests to one address.
    void SetSpacingMs(int ms) { m_spacingMs = ms; }
    int SpacingMs() const { return m_spacingMs; }
    // Milliseconds from any fixed start; tests replace it to move time by hand.
    void SetClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    qint64 Now() const;

    // Milliseconds until this address may have another request; 0 when it may now.
    qint64 WaitFor(const QString& address) const;
    // A request went to this address now.
    void Sent(const QString& address);
    int Tracked() const { return int(m_last.size()); }

private:
    int m_spacingMs = DefaultSpacingMs;
    std::function<qint64()> m_clock;
    QHash<QString, qint64> m_last;
};

// Where a search request of ours goes out to one peer, as the Search button's go.
class TRequestChannel {
public:
    virtual ~TRequestChannel() = default;
    // Milliseconds until address may be asked again without going over the spacing.
    virtual qint64 WaitBeforeRequest(const QString& address) const = 0;
    // Sends a ready-made request datagram; false when it could not go out.
    virtual bool SendRequest(const QString& address, const QByteArray& datagram) = 0;
};
