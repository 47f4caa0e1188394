#include "transfer/TcpClient.h"

#include "transfer/RateLimiter.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTrace.h"

#include <QPointer>

#include <exception>

using namespace TransferProtocol;

namespace {
// Bytes taken from the socket per read: the file is written as the data comes, never held.
constexpr int ReadChunk = 64 * 1024;
QPointer<TRateLimiter> g_readLimiter;
} // namespace

void TTcpClient::SetReadLimiter(TRateLimiter* limiter) {
    g_readLimiter = limiter;
}

TRateLimiter* TTcpClient::ReadLimiter() {
    return g_readLimiter.data();
}

TTcpClient::TTcpClient(const QString& addr, const QString& port, QObject* parent)
    : QObject(parent), Addr(addr), Port(port) {
    Socket = new TWSocket(this);
    Socket->SetLineEnd(QByteArray(1, LineEnd));
    Socket->SetLineEdit(false);
    Socket->SetLineMode(true);
    connect(Socket, &TWSocket::OnSessionConnected, this,
            [this](TWSocket*, int error) { SessionConnected(error); });
    connect(Socket, &TWSocket::OnDataAvailable, this, [this](TWSocket*, int) { DataAvailable(); });
    connect(Socket, &TWSocket::OnDataSent, this, [](TWSocket*, int error) {
        TransferTrace("Data Sent (" + QString::number(error) + ")");
    });
    connect(Socket, &TWSocket::OnSessionClosed, this,
            [this](TWSocket*, int error) { SessionClosed(error); });
    // A fault in our handler is traced and the connection left as it is.
    connect(Socket, &TWSocket::OnBgException, this,
            [](TWSocket*, const std::exception&, bool& canClose) {
                TransferTrace("Exception");
                canClose = false;
            });
}

TTcpClient::~TTcpClient() {
    if (Socket) {
        disconnect(Socket, &TWSocket::OnSessionClosed, nullptr, nullptr);
        disconnect(Socket, &TWSocket::OnDataAvailable, nullptr, nullptr);
    }
}

bool TTcpClient::Connect() {
    try {
        Socket->SetAddr(Addr);
        Socket->SetPort(Port);
        Socket->SetProto("tcp");
        Socket->Connect();
        return true;
    } catch (const std::exception&) {
        TransferTrace("Can't connect. Error #0");
        QMetaObject::invokeMethod(
            this, [this] { SessionClosed(-1); }, Qt::QueuedConnection);
        return false;
    }
}

void TTcpClient::SessionConnected(int error) {
    if (error != 0) {
        TransferTrace("Can't connect. Error #" + QString::number(error));
        return;
    }
    TransferTrace("Connected");
    AwaitingHeader = true;
    const int sent = Socket->Send(Request + LineEnd);
    TransferTrace("i = " + QString::number(sent));
}

void TTcpClient::DataAvailable() {
    if (AwaitingHeader) {
        ReadHeader();
        return;
    }
    ReadData();
}

void TTcpClient::ReadHeader() {
    AwaitingHeader = false;
    const QByteArray line = StripLineEnds(Socket->ReceiveStr());
    const Answer answer = ParseAnswer(line);
    HeaderRead = true;
    Accepted = answer.Accepted;
    if (answer.Accepted) {
        FileSize = answer.Size;
        // A peer announcing no uploads at all would hold our queue for it forever.
        MaxPerPeer = qMax<qint64>(1, answer.Limit);
    } else if (answer.Malformed) {
        TransferTrace("Exception");
    }
    Socket->SetLineMode(false);
    TransferTrace("Received from " + Addr + ": '" + QString::fromLatin1(line) + "'");
    LastReceived = 1024;
    LocalLength = FileStream && FileStream->isOpen() ? FileStream->size() : 0;
    HeaderReceived();
    // A file that already holds the whole announced size is complete without any data.
    if (Accepted && FileStream && FileStream->isOpen() && LocalLength == FileSize) Finish();
}

void TTcpClient::ReadData() {
    // Under a speed limit only the budget is read; the rest waits in the socket, whose full
    // buffers hold the peer back, and is read when the budget has refilled.
    // Once the peer has closed, what it sent is read at once: the session ends with this
    // delivery, and bytes left unread would make a complete download look cut short.
    TRateLimiter* limiter = Complete || Socket->PeerClosed() ? nullptr : g_readLimiter.data();
    if (limiter && limiter->Unlimited()) limiter = nullptr;
    const qint64 budget = limiter ? limiter->Take(ReadChunk) : ReadChunk;
    if (budget <= 0) {
        limiter->WhenReady(this, [this] { ReadData(); });
        return;
    }
    QByteArray buffer(ReadChunk, Qt::Uninitialized);
    const int count = Socket->Receive(buffer.data(), int(budget));
    if (limiter && budget > qMax(0, count)) limiter->Refund(budget - qMax(0, count));
    // All of the budget was read: more may be waiting that no new data will announce.
    if (limiter && count == budget) limiter->WhenReady(this, [this] { ReadData(); });
    if (count <= 0) return;
    LastReceived = count;
    // Bytes after a refusal, or after the announced size, are no part of the file.
    if (!Accepted || Complete || !FileStream || !FileStream->isOpen()) return;
    const qint64 room = FileSize - LocalLength;
    const qint64 take = qBound(qint64(0), qint64(count), room);
    if (take > 0) {
        if (FileStream->write(buffer.constData(), take) != take) {
            TransferTrace("Exception");
            return;
        }
        LocalLength += take;
        Received(take);
    }
    if (LocalLength >= FileSize) Finish();
}

void TTcpClient::Finish() {
    if (Complete) return;
    Complete = true;
    FileStream->close();
    Completed();
    if (Socket) Socket->CloseDelayed();
}
