#pragma once
// One outgoing transfer connection: sends one request, reads the answer line, then appends the
// file's bytes to a local file until it holds the size the answer announced. The base of a song
// download and of a file-list fetch.
#include "net/WSocketServer.h" // also completes WSocket.h

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

#include <memory>

class TRateLimiter;

class TTcpClient : public QObject {
    Q_OBJECT
public:
    TTcpClient(const QString& addr, const QString& port, QObject* parent = nullptr);
    ~TTcpClient() override;

    // Gives the socket the address, port and "tcp", and connects. False when the connect could not
    // even be started (a malformed address); the connection-closed handler follows as for any
    // failure.
    bool Connect();

    // How many downloads the peer allows at once, as its acceptance said; 1 before.
    qint64 PeerLimit() const { return MaxPerPeer; }

    // The budget every transfer connection reads its data under (the download speed limit);
    // null for none.
    static void SetReadLimiter(TRateLimiter* limiter);
    static TRateLimiter* ReadLimiter();

protected:
    // The connection's state, kept by this class and the kind of transfer built on it.
    TWSocket* Socket = nullptr;
    QString Addr, Port;
    QByteArray Request; // without its line end
    bool AwaitingHeader = false;
    qint64 FileSize = 0;
    qint64 MaxPerPeer = 1;
    std::unique_ptr<QFile> FileStream;
    int LastReceived = 0;
    // Length of the local file as written through FileStream (known once the answer is read).
    qint64 LocalLength = 0;
    // The answer has been read: an acceptance (Accepted) or anything else.
    bool HeaderRead = false;
    bool Accepted = false;
    // The local file reached the announced size.
    bool Complete = false;

    // The answer line has been read (Accepted tells which kind).
    virtual void HeaderReceived() {}
    // The local file has reached FileSize and is closed; the connection closes after this.
    virtual void Completed() {}
    // The connection ended (also after a failed connect).
    virtual void SessionClosed(int /*error*/) {}
    // Bytes were written to the local file.
    virtual void Received(qint64 /*count*/) {}

private:
    void SessionConnected(int error);
    void DataAvailable();
    void ReadHeader();
    void ReadData();
    void Finish();
};
