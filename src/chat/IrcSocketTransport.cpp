#include "chat/IrcSocketTransport.h"

// WSocket.h alone does not compile yet (TWSocketClient needs the server class complete).
#include "net/WSocket.h"
#include "net/WSocketServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>

namespace {
// How long a graceful close waits for unsent lines (a QUIT) to leave, in seconds.
constexpr int FlushTimeoutSeconds = 60;
} // namespace

TIrcSocketTransport::~TIrcSocketTransport() {
    delete Detach();
}

TWSocket* TIrcSocketTransport::Detach() {
    TWSocket* socket = m_socket.data();
    m_socket.clear();
    if (socket) {
        // A socket still closing outlives its transport; the application object frees it at the
        // latest, so none is left behind at exit.
        if (!socket->parent()) socket->setParent(QCoreApplication::instance());
        socket->disconnect(this);
    }
    return socket;
}

void TIrcSocketTransport::Open(const TIrcEndpoint& endpoint) {
    Abort();
    auto* socket = new TWSocket;
    m_socket = socket;
    socket->SetFlushTimeout(FlushTimeoutSeconds);
    connect(socket, &TWSocket::OnSessionConnected, this,
            [this](TWSocket*, int error) { emit OnConnected(error); });
    connect(socket, &TWSocket::OnDataAvailable, this, [this](TWSocket* sender, int error) {
        if (error != 0) return;
        const QByteArray bytes = sender->ReceiveStr();
        if (!bytes.isEmpty()) emit OnData(bytes);
    });
    connect(socket, &TWSocket::OnSessionClosed, this,
            [this](TWSocket*, int error) { emit OnClosed(error); });
    // The client guards its own handlers; anything else escaping keeps the connection.
    connect(socket, &TWSocket::OnBgException, this,
            [](TWSocket*, const std::exception&, bool& canClose) { canClose = false; });
    try {
        socket->SetAddr(endpoint.Host);
        socket->SetPort(endpoint.Port);
        socket->SetProto("tcp");
        if (!endpoint.LocalAddr.isEmpty()) socket->SetLocalAddr(endpoint.LocalAddr);
        socket->SetSocksServer(endpoint.SocksServer);
        socket->SetSocksPort(endpoint.SocksPort);
        socket->Connect();
    } catch (const std::exception&) {
        // A refused request ends like any failed connect: reported from the event loop.
        QTimer::singleShot(0, socket, [this, socket] {
            if (socket != m_socket) return;
            emit OnConnected(EINVAL);
            if (socket == m_socket) emit OnClosed(EINVAL);
        });
    }
}

void TIrcSocketTransport::Send(const QByteArray& bytes) {
    if (m_socket && m_socket->State() == wsConnected) m_socket->Send(bytes);
}

void TIrcSocketTransport::CloseGracefully() {
    TWSocket* socket = Detach();
    if (!socket) return;
    if (socket->State() != wsConnected) {
        socket->deleteLater();
        return;
    }
    connect(socket, &TWSocket::OnSessionClosed, socket,
            [](TWSocket* sender, int) { sender->deleteLater(); });
    socket->GracefulClose();
}

void TIrcSocketTransport::Abort() {
    TWSocket* socket = Detach();
    if (!socket) return;
    socket->Close();
    socket->deleteLater();
}

QByteArray TIrcSocketTransport::LocalHostName() const {
    return TWSocket::LocalHostName().toUtf8();
}
