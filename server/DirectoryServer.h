#pragma once
// quaver-directory: the network's directory server and its small web server.
//  /cgi-bin/login2?user=..&pass=..&song_count=..&song_size=..&port=..&conn_type=..&sec_pass=..
//      registers or checks the nick, marks it online and answers a zip holding users.txt;
//      with "update=" the zip holds changes.txt, the changes since the client's last answer.
//  /cgi-bin/login?firewall=1 answers users.txt without marking anyone online.
//  Anything else is a static file of the www folder.
#include "OnlineDirectory.h"
#include "UserStore.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <memory>

struct DirectoryServerOptions {
    QHostAddress address = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 port = 8040; // 0 picks a free port
    QString dataDir;     // the user database lives here
    QString wwwDir;      // static files; empty serves none
    int expireSeconds = 300;
    int hashIterations = UserStore::kDefaultIterations;
    int idleTimeoutMs = 60 * 1000; // a connection silent this long is closed
    int maxConnections = 4096;     // connections beyond this are closed at once
    // Deflate level of the list replies (0 stores).
    int listZipLevel = 1;
    // Up to this many users online the zipped full list is rebuilt for the request that finds it
    // out of date. Beyond it the request is answered with the last one built (the client's
    // next keep-alive brings what changed since) while a fresh one is built in the background.
    int syncListUsers = 2000;
};

class DirectoryServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit DirectoryServer(const DirectoryServerOptions& options, QObject* parent = nullptr);
    ~DirectoryServer() override;

    // Opens the user database and starts listening.
    bool Start(QString* error = nullptr);

    QHostAddress Address() const { return m_options.address; }
    quint16 Port() const { return m_port; }

    OnlineDirectory& Directory() { return m_directory; }

    // Milliseconds on the server's own monotonic clock (expiry works on it).
    qint64 Now() const { return m_clock.elapsed(); }

    // Request text a connection may send before it is answered; more closes it.
    static constexpr qint64 kMaxRequestBytes = 64 * 1024;

    // The sec_pass values clients send: the plain text and its scrambled form.
    static bool IsValidSecPass(const QByteArray& value);
    // A nick the list formats can carry: 1..8 bytes, none of "#", ">", "|" or a control code.
    static bool IsValidNick(const QByteArray& nick);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    void HandleLogin(const QHttpServerRequest& request, QHttpServerResponder& responder);
    void HandleFirewallLogin(const QHttpServerRequest& request, QHttpServerResponder& responder);
    void ServeFile(const QHttpServerRequest& request, QHttpServerResponder& responder);
    // A zipped full list kept between requests.
    struct ListZip {
        QByteArray entryName;
        QByteArray zip;
        quint64 sequence = 0; // the list sequence it shows
        bool building = false;
        bool wanted = false; // asked for while out of date during a build
    };
    // The zipped full list to answer with; empty when it cannot be built. *sequence is what
    // it shows.
    QByteArray CurrentListZip(ListZip& list, quint64* sequence);
    void StartBuild(ListZip& list);
    void OnBuildDone(ListZip& list, const QByteArray& zip, quint64 sequence);
    QByteArray SessionCheck(const QByteArray& nick, const QByteArray& password) const;
    void OnExpireTimer();

    DirectoryServerOptions m_options;
    quint16 m_port = 0;
    std::unique_ptr<UserStore> m_store;
    OnlineDirectory m_directory;
    QElapsedTimer m_clock;
    QTimer m_expireTimer;
    QByteArray m_sessionSecret;
    QString m_wwwRoot; // canonical, empty when there is none

    // The full list as a login's users.txt, and as changes.txt for a keep-alive of a client
    // whose position is unknown (after a restart of the server, for one).
    ListZip m_usersZip{"users.txt"};
    ListZip m_changesZip{"changes.txt"};
    QThreadPool m_builders;
};
