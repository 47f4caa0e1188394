#pragma once
// Test peers for the transfer tests: a raw client that sends bytes and collects what comes back,
// and a scripted fake upload server for the downloading side.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// Bytes 0..n-1 of a fixed pseudo-random pattern, so corruption shows anywhere in a file.
QByteArray PatternBytes(qsizetype n, quint32 seed = 1);

// A raw TCP client: connects (optionally from a given local address), sends, collects.
class RawPeer {
public:
    explicit RawPeer(quint16 port, const QString& from = QString(),
                     const QString& to = QStringLiteral("127.0.0.1"));
    bool Connected();
    void Send(const QByteArray& bytes);
    // Collects what has arrived so far (reading is also what lets the server go on).
    QByteArray Take();
    // Reads until the server closes or timeoutMs passes; everything received.
    QByteArray ReadToEnd(int timeoutMs = 5000);
    // Waits until at least n bytes have arrived; everything received.
    QByteArray ReadAtLeast(qsizetype n, int timeoutMs = 5000);
    bool Closed() const;
    bool WaitClosed(int timeoutMs = 5000);
    QTcpSocket& Socket() { return *m_socket; }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_received;
};

// A fake upload server: records each request line and answers with the script's bytes (sent in
// one write), then keeps the connection open or closes it.
class FakeUploadServer : public QObject {
public:
    explicit FakeUploadServer(const QString& addr = QStringLiteral("127.0.0.1"));
    quint16 Port() const { return m_server.serverPort(); }
    QString PortText() const { return QString::number(Port()); }

    std::function<QByteArray(const QByteArray& request)> Answer;
    bool CloseAfterAnswer = false;
    QList<QByteArray> Requests;
    QList<QPointer<QTcpSocket>> Sockets;

private:
    QTcpServer m_server;
};
