#pragma once
// A directory server for tests, on loopback.
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

// Answers every GET with the next body of its queue (an empty queue: no answer at all) and
// remembers the request targets. A body that starts with "HTTP/" is sent as the whole answer.
class FakeDirectory : public QObject {
public:
    FakeDirectory() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { OnData(s); });
            }
        });
    }
    QString Address() const { return "http://127.0.0.1:" + QString::number(server.serverPort()); }

    QList<QByteArray> bodies;
    QList<QByteArray> targets;

private:
    void OnData(QTcpSocket* s) {
        QByteArray& buffer = pending[s];
        buffer += s->readAll();
        if (!buffer.contains("\r\n\r\n")) return;
        targets << buffer.split(' ').value(1);
        buffer.clear();
        if (bodies.isEmpty()) return; // the server never answers
        const QByteArray body = bodies.takeFirst();
        if (body.startsWith("HTTP/"))
            s->write(body);
        else
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }
    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> pending;
};
