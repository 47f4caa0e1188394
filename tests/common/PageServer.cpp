/*
 * Serves test pages on loopback. Each readable chunk counts as one whole request, and its second
 * space-separated word is taken as the target. The server answers from pages and then closes the
 * connection.
 */
#include "common/PageServer.h"

#include <QHostAddress>
#include <QTcpSocket>

PageServer::PageServer(const char* address) {
    server.listen(QHostAddress(QString::fromLatin1(address)), 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server.nextPendingConnection())
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                const QByteArray target = s->readAll().split(' ').value(1);
                ++requests;
                // A silent server still counts the request but leaves the connection open with no
                // reply.
                if (silent) return;
                // An unknown target and a page with an empty body both get a 404.
                const QByteArray body = pages.value(target);
                s->write(body.isEmpty()
                             ? QByteArray("HTTP/1.0 404 Not Found\r\n\r\n")
                             : "HTTP/1.0 200 OK\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body);
                s->disconnectFromHost();
            });
    });
}

QByteArray PageServer::Base() const {
    return "http://" + server.serverAddress().toString().toLatin1() + ":" +
           QByteArray::number(server.serverPort());
}
