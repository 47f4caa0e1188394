/*
 * Implements the transfer tests' peers: a fixed byte pattern, a raw TCP client and a scripted
 * upload server. RawPeer wraps one QTcpSocket and keeps every byte it has read in m_received, and
 * its waits poll through WaitUntil so the event loop keeps running. FakeUploadServer buffers each
 * accepted connection until a 0xFF byte, records the request and writes the script's answer.
 */
#include "TransferTestUtil.h"

#include "common/TestUtil.h"

// Each byte is bits 16 to 23 of a linear congruential state; the seed is mixed in first so that
// different seeds give different streams.
QByteArray PatternBytes(qsizetype n, quint32 seed) {
    QByteArray out(n, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 12345;
    for (qsizetype i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return out;
}

RawPeer::RawPeer(quint16 port, const QString& from, const QString& to)
    : m_socket(std::make_unique<QTcpSocket>()) {
    // A peer that does not read must not have Qt read for it without bound.
    m_socket->setReadBufferSize(256 * 1024);
    if (!from.isEmpty()) m_socket->bind(QHostAddress(from));
    m_socket->connectToHost(QHostAddress(to), port);
}

bool RawPeer::Connected() {
    return WaitUntil([&] { return m_socket->state() == QAbstractSocket::ConnectedState; });
}

void RawPeer::Send(const QByteArray& bytes) {
    // Waits for the connection first, but ignores the result: the write goes ahead even if the
    // wait timed out.
    Connected();
    m_socket->write(bytes);
    m_socket->flush();
}

// Returns everything received since construction, not only the new bytes, so ReadAtLeast compares
// the running total with n.
QByteArray RawPeer::Take() {
    m_received += m_socket->readAll();
    return m_received;
}

bool RawPeer::Closed() const {
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

QByteArray RawPeer::ReadToEnd(int timeoutMs) {
    WaitUntil(
        [&] {
            // Draining on every poll keeps bytes that arrive just before the close, and the final
            // Take collects any that remain.
            Take();
            return Closed();
        },
        timeoutMs);
    return Take();
}

QByteArray RawPeer::ReadAtLeast(qsizetype n, int timeoutMs) {
    WaitUntil([&] { return Take().size() >= n || Closed(); }, timeoutMs);
    return Take();
}

bool RawPeer::WaitClosed(int timeoutMs) {
    return WaitUntil(
        [&] {
            Take();
            return Closed();
        },
        timeoutMs);
}

FakeUploadServer::FakeUploadServer(const QString& addr) {
    // Port 0 lets the system choose a free port, which Port() reads back.
    m_server.listen(QHostAddress(addr), 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            Sockets.append(s);
            // Each connection gets its own heap buffer, deleted when its socket is destroyed.
            auto* buffer = new QByteArray;
            connect(s, &QObject::destroyed, [buffer] { delete buffer; });
            connect(s, &QTcpSocket::readyRead, this, [this, s, buffer] {
                *buffer += s->readAll();
                // Without a 0xFF byte, the data so far stays buffered for the next readyRead.
                const qsizetype end = buffer->indexOf(char(0xFF));
                if (end < 0 || buffer->isNull()) return;
                const QByteArray request = buffer->left(end);
                buffer->clear();
                *buffer = QByteArray(); // one request per connection
                Requests.append(request);
                if (Answer) s->write(Answer(request));
                s->flush();
                if (CloseAfterAnswer) s->disconnectFromHost();
            });
        }
    });
}
