#pragma once
// Sends the body of an answer from a file after its head has gone out, a piece at a time as the
// connection's write buffer drains, so that a connection never holds more than a few pieces of
// a song in memory. A child of its socket: a client that leaves takes the sender with it.
#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <memory>

class ConnectionGuard;
class QFile;
class QTcpSocket;

class FileSender : public QObject {
public:
    static constexpr qint64 kPieceBytes = 64 * 1024;
    // More is not read from the file while this much waits in the socket's write buffer.
    static constexpr qint64 kWriteAheadBytes = 64 * 1024;

    // Sends head, then length bytes of file from its current position, the head in the same
    // write as the first piece. keepAlive: the connection may stay open for the next request
    // afterwards.
    FileSender(QTcpSocket* socket, QByteArray head, std::shared_ptr<QFile> file, qint64 length,
               bool keepAlive);
    ~FileSender() override;

private:
    void Pump();
    void Finish();

    QTcpSocket* m_socket;
    QPointer<ConnectionGuard> m_guard;
    QByteArray m_head; // until it goes out with the first piece
    std::shared_ptr<QFile> m_file;
    qint64 m_left;
    bool m_keepAlive;
    bool m_done = false;
};
