#include "FileSender.h"

#include "ConnectionGuard.h"

#include <QFile>
#include <QTcpSocket>

#include <utility>

FileSender::FileSender(QTcpSocket* socket, QByteArray head, std::shared_ptr<QFile> file,
                       qint64 length, bool keepAlive)
    : QObject(socket), m_socket(socket), m_guard(ConnectionGuard::Of(socket)),
      m_head(std::move(head)), m_file(std::move(file)), m_left(length), m_keepAlive(keepAlive) {
    // A request that arrives meanwhile is not answered in the middle of the file: the
    // connection closes after it instead, as behind a login still hashing.
    if (m_guard) m_guard->SetAnswerPending(true);
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64) { Pump(); });
    Pump();
}

FileSender::~FileSender() = default;

void FileSender::Pump() {
    if (m_done) return;
    while (m_left > 0 && m_socket->state() == QAbstractSocket::ConnectedState &&
           m_socket->bytesToWrite() < kWriteAheadBytes) {
        // The first piece is read in behind the head, so that both leave in one write.
        QByteArray piece = std::exchange(m_head, QByteArray());
        const qsizetype at = piece.size();
        const qint64 wanted = qMin(m_left, kPieceBytes);
        piece.resize(at + wanted);
        const qint64 got = m_file->read(piece.data() + at, wanted);
        if (got <= 0) {
            // The file shrank or cannot be read: the announced length cannot be kept, and only
            // closing the connection tells the client that its copy is short.
            m_done = true;
            m_socket->abort();
            m_socket->deleteLater();
            return;
        }
        piece.truncate(at + got);
        m_left -= got;
        m_socket->write(piece);
    }
    // An empty file: the head is all there is.
    if (!m_head.isEmpty() && m_left == 0 && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->write(std::exchange(m_head, QByteArray()));
    if (m_left == 0) Finish();
}

void FileSender::Finish() {
    m_done = true;
    m_file.reset();
    bool keepAlive = m_keepAlive;
    if (m_guard) {
        m_guard->SetAnswerPending(false);
        if (m_guard->CloseAfterAnswer()) keepAlive = false;
    }
    // Closing flushes what is queued first.
    if (!keepAlive) m_socket->disconnectFromHost();
    deleteLater();
}
