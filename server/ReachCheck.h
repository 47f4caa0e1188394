#pragma once
// /cgi-bin/reach?port=N&token=HEX: can others reach the client that asks? The directory
// connects back to the TCP port given and sends a probe to UDP 3593, both at the address the
// request came from and at no other, so that nobody can point the check at a third party. It
// reads nothing from the probed port: a TCP connection that opens counts, and is closed at once.
// The answer is text/plain, one key=value a line:
//   address=198.51.7.20
//   tcp=yes|no
//   udp=yes|no
// Limits: ports 1024-65535, a few checks a minute per address, a cap on checks running at
// once, and short time-outs, so the check costs little and cannot be turned into a port scanner.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

class ReachCheck : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int tcpTimeoutMs = 3000;
        int udpTimeoutMs = 2500;
        int probeIntervalMs = 600; // a lost probe is sent again after this
        int checksPerMinute = 4;   // per source address
        int maxRunning = 64;
        quint16 udpPort = 3593; // the peer port every client listens on
    };
    // status: an HTTP status code; body: the answer's text.
    using Done = std::function<void(int status, const QByteArray& body)>;

    explicit ReachCheck(QObject* parent = nullptr);
    ~ReachCheck() override;

    Limits& Settings() { return m_limits; }
    static bool IsCheckPath(const QUrl& url);

    // Checks source (the request's connection address); local: the address the request came in
    // at, which the UDP probe is sent from so that the echo finds its way back. done runs once,
    // possibly before Start returns (a refused request).
    void Start(const QHostAddress& source, const QHostAddress& local, const QByteArray& rawQuery,
               Done done);
    int Running() const { return int(m_running.size()); }

private:
    struct Check;
    bool Admit(const QHostAddress& source);
    void Finish(Check* check);

    Limits m_limits;
    QElapsedTimer m_clock;
    // Start times of the checks of each source within the last minute.
    QHash<QByteArray, QList<qint64>> m_recent;
    QList<Check*> m_running;
};
