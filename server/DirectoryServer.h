#pragma once
// quaver-directory: the network's directory server and its small web server.
//  /cgi-bin/login2?user=..&pass=..&song_count=..&song_size=..&port=..&conn_type=..&sec_pass=..
//      registers or checks the nick, marks it online and answers a zip holding users.txt;
//      with "update=" the zip holds changes.txt, the changes since the client's last answer.
//  /cgi-bin/login?firewall=1 answers users.txt without marking anyone online.
//  The web catalogue of the MP3 files of the music folder (Catalogue.h):
//  /mp3board/search?search=QUERY[&page=N]
//      result pages in the form of the client's Mp3Board reader, 20 songs to a page, each
//      linked as http://HOST/music/NAME with HOST the host the request was sent to;
//  /evenbetterbin/nph-cdcat08.cgi?..&query_input1=QUERY&..
//      the shop page the client's "Buy" opens: the matching titles, or that none match;
//  /music/NAME
//      the song, with Content-Length (and one byte range when asked), sent a piece at a time.
//  Anything else is a static file of the www folder (never one of the music folder).
#include "Catalogue.h"
#include "ConnectionGuard.h"
#include "DirectoryStore.h"
#include "LoginRequest.h"
#include "LoginThrottle.h"
#include "OnlineDirectory.h"
#include "ReachCheck.h"
#include "TlsListener.h"
#include "UserStore.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <memory>

struct DirectoryServerOptions {
    QHostAddress address = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 port = 8040; // 0 picks a free port
    QString dataDir;     // the user database lives here
    QString wwwDir;      // static files; empty serves none
    QString musicDir;    // the catalogue's songs; empty serves none
    // redis://HOST:PORT[/DB]: the shared state lives in that Redis, so that several processes
    // serve one network. Empty: memory, and the registered nicks in SQLite under dataDir.
    QString redisUrl;
    // A Redis that has not answered a command for this long counts as lost.
    int redisTimeoutMs = 2000;
    // The catalogue's song listing is read again after this at the latest.
    int catalogueRefreshMs = 10 * 1000;
    int expireSeconds = 300;
    int hashIterations = UserStore::kDefaultIterations;
    // A connection silent this long is closed; one on which no login was admitted for this
    // long is closed between requests however many other requests it sends.
    int idleTimeoutMs = 60 * 1000;
    // Connections held at once: in all (at the cap a newcomer from a network holding fewer
    // takes the place of one from the network holding the most), from one source address
    // (an IPv6 source counts by its /64) and from one network (IPv4 /24, IPv6 /64).
    int maxConnections = 4096;
    int maxConnectionsPerSource = 16;
    int maxConnectionsPerNetwork = 64;
    int requestDeadlineMs = 10 * 1000; // a request must have arrived whole within this
    // Room for bursts of new connections while the event loop is busy (the system may cap it).
    int listenBacklog = 1024;
    // Logins that run the password hash: a burst, then a steady rate, per source address; and
    // wrong guesses per nick (not counted from the address the nick last logged in from).
    LoginThrottle::Limit loginsPerAddress{20, 1.0};
    LoginThrottle::Limit guessesPerNick{5, 1.0 / 30};
    // Hashes queued for the worker threads; beyond this a login is asked to come back later.
    int maxPendingHashes = 256;
    // Without a plain port the server listens on its TLS port only.
    bool listenPlain = true;
    // The TLS port, beside or instead of the plain one, when a certificate is given: the PEM
    // chain (the server's own certificate first) and its PEM key. Port 0 picks a free one.
    QHostAddress tlsAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 tlsPort = 0;
    QString tlsCertFile;
    QString tlsKeyFile;
    // All TLS connections on one TLS context, so that clients can resume their sessions. Off
    // only to measure what a context per connection and full handshakes cost.
    bool tlsSharedContext = true;
    // Load balancers whose connections begin with a PROXY protocol header (both ports).
    QList<QPair<QHostAddress, int>> proxySources;
    // Deflate level of the list replies (0 stores).
    int listZipLevel = 1;
    // Up to this many users online the zipped full list is rebuilt for the request that finds it
    // out of date. Beyond it the request is answered with the last one built (the client's
    // next keep-alive brings what changed since) while a fresh one is built in the background.
    int syncListUsers = 2000;
    // Beyond syncListUsers the full list is also kept in blocks deflated ahead of time, this
    // many bytes of lines per expiry tick, and is zipped from them for a request when no more
    // than this many wait (0: the whole list is zipped in the background instead). Either way
    // a zip is reused until a thousandth of the users online changed since it was made.
    qint64 listPrepareBytes = 4 * 1024 * 1024;
};

class DirectoryServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit DirectoryServer(const DirectoryServerOptions& options, QObject* parent = nullptr);
    ~DirectoryServer() override;

    // Opens the store and starts listening.
    bool Start(QString* error = nullptr);
    // After a failed Start: the shared store was out of reach (rather than the address taken or
    // the data folder unusable).
    bool StoreUnreachable() const { return m_storeUnreachable; }

    QHostAddress Address() const { return m_options.address; }
    quint16 Port() const { return m_port; }
    // The TLS port; 0 when there is none.
    quint16 TlsPort() const { return m_tlsPort; }
    // The TLS port's listener, null without one.
    const TlsListener* Tls() const { return m_tlsListener.data(); }
    // Reads the TLS certificate and key again for the connections to come; open ones keep
    // theirs. False (the old pair staying in use) when the files fail.
    bool ReloadCertificate(QString* error = nullptr);

    // The list of users online as this process sees it.
    OnlineDirectory& Directory() { return m_store->View(); }
    // /cgi-bin/reach: whether the asking client can be reached (its limits can be tuned).
    ReachCheck& Reach() { return m_reach; }
    DirectoryStore& Store() { return *m_store; }

    // Milliseconds on the server's own monotonic clock (expiry works on it).
    qint64 Now() const { return m_clock.elapsed(); }

    // Request text a connection may send before it is answered; more closes it.
    static constexpr qint64 kMaxRequestBytes = 64 * 1024;

    // Password hashes running or queued on the worker threads.
    int PendingHashes() const { return m_pendingHashes; }

    // Connections held now, and how many were closed to make room for other networks.
    int ConnectionCount() const;
    qint64 Evictions() const;
    // The most answer bytes that any one connection has waiting to be sent.
    qint64 LargestWriteBuffer() const;

    // Marks users online as if each had logged in with password and been sent the list as it
    // stands once all are in, without any request (load benchmarks start from a full network).
    // Runs the event loop until it is done.
    void Preload(const QList<UserAnnounce>& users, const QByteArray& password);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // One answer, written by us rather than by a responder so that it can also go out after
    // the request's handler has returned (a login waiting for its password hash).
    struct Answer {
        QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok;
        QByteArray contentType;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers; // besides type, length and connection
        // Sent after the head instead of body, from the file's current position.
        std::shared_ptr<QFile> file;
        qint64 fileLength = 0;
    };
    static Answer Text(QHttpServerResponder::StatusCode status, const QByteArray& text);
    void Send(QTcpSocket* socket, bool keepAlive, const Answer& answer);

    // A login whose password is being hashed on a worker thread.
    struct PendingLogin {
        quint64 id = 0;
        QPointer<QTcpSocket> socket;
        bool keepAlive = true;
        LoginRequest::Login login;
        QByteArray source;        // throttle key of the connection's address
        bool registering = false; // a new nick: record holds the salt to store
        UserStore::Record record; // the stored record, or the new one's salt
        int retries = 0;          // a registration that lost a race checks again once
        bool hashing = false;     // counted in m_pendingHashes
    };

    Answer HandleLogin(const QHttpServerRequest& request, QTcpSocket* socket, bool keepAlive,
                       bool* deferred);
    Answer HandleFirewallLogin(const QHttpServerRequest& request);
    Answer ServeFile(const QHttpServerRequest& request);
    Answer ServeCataloguePage(const QHttpServerRequest& request, QTcpSocket* socket);
    Answer ServeShopPage(const QHttpServerRequest& request);
    Answer ServeSong(const QHttpServerRequest& request);
    // "http://HOST" ("https://" on the TLS port) of the host the request was sent to: its Host
    // header when that is a plain host name or address with an optional port, else the connection's
    // own address.
    static QByteArray LinkBase(const QHttpServerRequest& request, QTcpSocket* socket);
    // The steps of a login, each picking the login up by its id once the store has answered:
    // admit it on its session's check (requireCheck) or after its password was proved; look
    // the nick up and hand the hash to a worker; register a new nick.
    void TryAdmit(quint64 id, bool requireCheck);
    void StartPasswordCheck(quint64 id);
    void OnLookup(quint64 id, UserStore::Lookup lookup, const UserStore::Record& record);
    void StartHash(quint64 id);
    void OnHashDone(quint64 id, const QByteArray& derived);
    void OnRegistered(quint64 id, DirectoryStore::Registration registration);
    // Answers the login and forgets it.
    void FinishLogin(quint64 id, const Answer& answer);
    // The list answer for a user just admitted.
    Answer ListAnswer(const LoginRequest::Login& login, bool hasPosition);
    static Answer Unavailable();
    // A zipped full list kept between requests.
    struct ListZip {
        QByteArray entryName;
        QByteArray zip;
        quint64 sequence = 0;   // the list sequence it shows
        quint64 generation = 0; // of the store's view it was built from
        bool building = false;
        bool wanted = false; // asked for while out of date during a build
    };
    // The zipped full list to answer with; empty when it cannot be built. *sequence is what
    // it shows.
    QByteArray CurrentListZip(ListZip& list, quint64* sequence);
    void StartBuild(ListZip& list);
    void OnBuildDone(ListZip& list, const QByteArray& zip, quint64 sequence, quint64 generation);
    static QByteArray Dotted(const QHostAddress& address);
    bool StartTls(const ConnectionLimits& limits, QString* error);
    void OnExpireTimer();

    DirectoryServerOptions m_options;
    quint16 m_port = 0;
    QElapsedTimer m_clock;
    std::unique_ptr<DirectoryStore> m_store;
    bool m_storeUnreachable = false;
    QTimer m_expireTimer;
    // The first port opened, which keeps the connection tallies of both ports.
    QPointer<GuardedTcpServer> m_listener;
    QPointer<TlsListener> m_tlsListener;
    quint16 m_tlsPort = 0;
    QString m_wwwRoot; // canonical, empty when there is none
    // Static files served lately, by their path under the www folder.
    struct StaticFile {
        QByteArray body;
        QByteArray contentType;
        QString canonical;
        qint64 size = 0;
        QDateTime modified;
        qint64 checkedMs = 0; // when it was last found unchanged on disk
    };
    QHash<QString, StaticFile> m_staticFiles;
    qint64 m_staticCacheBytes = 0;
    Catalogue m_catalogue;

    // The full list as a login's users.txt, and as changes.txt for a keep-alive of a client
    // whose position is unknown (after a restart of the server, for one).
    ListZip m_usersZip{"users.txt"};
    ListZip m_changesZip{"changes.txt"};
    QThreadPool m_builders;

    QThreadPool m_hashers;
    int m_pendingHashes = 0;
    quint64 m_nextLoginId = 0;
    QHash<quint64, PendingLogin> m_pendingLogins;
    ReachCheck m_reach;
};
