#include "chat/IrcSocketTransport.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTimer>

namespace {
// How long a graceful close waits for unsent lines (a QUIT) to leave.
constexpr int FlushTimeoutMs = 60000;
} // namespace

TIrcSocketTransport::~TIrcSocketTransport() {
    if (QTcpSocket* socket = Detach()) {
        socket->abort();
        delete socket;
    }
}

QTcpSocket* TIrcSocketTransport::Detach() {
    QTcpSocket* socket = m_socket.data();
    m_socket.clear();
    m_connected = false;
    if (socket) socket->disconnect();
    return socket;
}

void TIrcSocketTransport::Open(const TIrcEndpoint& endpoint) {
    Abort();
    auto* socket = new QTcpSocket;
    m_socket = socket;
    if (!endpoint.SocksServer.isEmpty()) {
        socket->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, endpoint.SocksServer,
                                       quint16(endpoint.SocksPort.toUInt())));
    } else {
        socket->setProxy(QNetworkProxy::NoProxy);
    }
    if (!endpoint.LocalAddr.isEmpty()) socket->bind(QHostAddress(endpoint.LocalAddr));

    QObject::connect(socket, &QTcpSocket::connected, socket, [this, socket] {
        if (socket != m_socket) return;
        m_connected = true;
        if (OnConnected) OnConnected(0);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (socket != m_socket) return;
        const QByteArray bytes = socket->readAll();
        if (OnData && !bytes.isEmpty()) OnData(bytes);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [this, socket](QAbstractSocket::SocketError error) {
                         if (socket != m_socket) return;
                         const bool wasConnected = m_connected;
                         Detach();
                         socket->deleteLater();
                         const int code = int(error) + 1;
                         if (!wasConnected && OnConnected) OnConnected(code);
                         if (OnClosed) OnClosed(wasConnected ? 0 : code);
                     });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
        if (socket != m_socket) return;
        Detach();
        socket->deleteLater();
        if (OnClosed) OnClosed(0);
    });

    bool portOk = false;
    const quint16 port = quint16(endpoint.Port.toUInt(&portOk));
    if (!portOk || port == 0 || endpoint.Host.isEmpty()) {
        // Reported from the event loop, like every other failed connect.
        QTimer::singleShot(0, socket, [this, socket] {
            if (socket != m_socket) return;
            Detach();
            socket->deleteLater();
            if (OnConnected) OnConnected(int(QAbstractSocket::HostNotFoundError) + 1);
            if (OnClosed) OnClosed(int(QAbstractSocket::HostNotFoundError) + 1);
        });
        return;
    }
    socket->connectToHost(endpoint.Host, port);
}

void TIrcSocketTransport::Send(const QByteArray& bytes) {
    if (m_socket) m_socket->write(bytes);
}

void TIrcSocketTransport::CloseGracefully() {
    QTcpSocket* socket = Detach();
    if (!socket) return;
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(FlushTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

void TIrcSocketTransport::Abort() {
    QTcpSocket* socket = Detach();
    if (!socket) return;
    socket->abort();
    socket->deleteLater();
}

QByteArray TIrcSocketTransport::LocalHostName() const {
    return QHostInfo::localHostName().toUtf8();
}
