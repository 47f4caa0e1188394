#pragma once
// The web remote: the console's commands and events over HTTP and a WebSocket, for a person at a
// browser. A call becomes one console command line whose printed lines are its answer; every
// other printed line is an event sent to each open WebSocket.
//
//   GET  /, /index.html, /app.js, /style.css, /favicon.*   the page (web/ of the shipped data)
//   POST /api/login {"password"}      -> {"csrf"} and the session cookie (checked on a worker)
//   POST /api/logout                  -> {}
//   GET  /api/session                 -> {"csrf"} while the cookie is valid
//   GET  /api/texts                   -> {"language", "texts": {"n": text}}
//   GET  /api/settingsform            -> {"settings": [{"name", "type", "group", "label", ...}]}:
//                                        the Settings form, from the settings registry
//   POST /api/<command word> {fields} -> {"lines": [...]}
//   GET  /api/events                  WebSocket of event lines, {"type":"hello"} first; after
//                                     each "online", the user/fav lines that changed and
//                                     {"type":"usergone"|"favgone","nick"} for those gone
#include "web/WebConnections.h"
#include "web/WebPasswordChecks.h"
#include "web/WebSessions.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;
class QTcpSocket;

// What the web remote needs of the console, handed over as calls so that it does not depend
// on the console's folder.
struct WebConsoleLink {
    using Writer = std::function<void(const QByteArray& line)>;
    // Runs one command given as its fields (word first); every line printed meanwhile goes to
    // answer only.
    std::function<void(const QStringList& fields, const Writer& answer)> Run;
    // One printed line as its fields, unescaped.
    std::function<QStringList(const QByteArray& line)> Split;
    // The folder a download without a path is saved in (ends with '/').
    std::function<QString()> SaveFolder;
};

// The connection limits (caps, deadlines, the owner's reserve) are the base's fields.
struct WebRemoteOptions : WebConnectionLimits {
    QHostAddress Address = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 Port = 0;     // 0 picks a free one
    QString SettingsFile; // Quaver.ini: WebPassword and WebRemoteHosts are read from it
    QString SessionsFile; // where sessions outlive a restart; empty: kept in memory only
    QString WebDir;       // the page's files; empty: web/ of the shipped data
    // PEM certificate chain and private key: when set, everything is served over TLS (1.2 and
    // 1.3) and nothing over plain HTTP.
    QString TlsCert;
    QString TlsKey;
    WebSessionLimits Limits;
    // The budget of strangers' password checks.
    WebCheckLimits Checks;
    // A WebSocket that has this much unsent is closed (the page reconnects and fetches lists).
    qint64 MaxSocketBacklog = 8 * 1024 * 1024;
};

class WebRemote : public QAbstractHttpServer {
    Q_OBJECT
public:
    WebRemote(WebConsoleLink console, WebRemoteOptions options, QObject* parent = nullptr);
    ~WebRemote() override;

    // Starts listening; false with the reason when the address cannot be taken or the
    // certificate and key cannot be used.
    bool Start(QString* error);
    // Serves HTTPS and WSS.
    bool IsTls() const { return m_listener && m_listener->IsTls(); }
    // Reads the certificate and key again (after a renewal) for the connections that come next;
    // false with the reason, keeping the pair in use, when they cannot be used.
    bool ReloadCertificate(QString* error);
    quint16 Port() const { return m_port; }
    QHostAddress Address() const { return m_options.Address; }

    // An event line as the console prints it: sent to every open WebSocket.
    void BroadcastLine(const QByteArray& line);
    int SocketCount() const { return int(m_sockets.size()); }
    WebSessions& Sessions() { return m_sessions; }
    WebPasswordChecks& PasswordChecks() { return *m_checks; }
    // Null before Start.
    const WebListener* Listener() const { return m_listener; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Answer {
        int Status = 200;
        QByteArray ContentType = "application/json";
        QByteArray Body;
        QList<QPair<QByteArray, QByteArray>> Headers;
    };
    // What an answer needs of its request, which is gone when the answer is made later.
    struct Asked {
        QByteArray Host;
        bool Close = false; // the client asked to close after the answer
        bool Head = false;
        int Ticket = -1; // the answer's place on its connection
    };
    static Answer Json(int status, const QJsonObject& object);
    static Answer Error(int status, const QString& text);
    static Answer TooMany(const QString& text, int retryAfterS);
    void Send(QTcpSocket* socket, const Asked& asked, Answer answer, bool api) const;
    Asked AskedOf(const QHttpServerRequest& request, QTcpSocket* socket) const;

    // Empty when the answer is sent later (a login, whose check runs on a worker).
    std::optional<Answer> HandleApi(const QHttpServerRequest& request, const QString& path,
                                    QTcpSocket* socket, const Asked& asked);
    Answer ServeFile(const QHttpServerRequest& request, const QString& path) const;
    std::optional<Answer> Login(const QHttpServerRequest& request, QTcpSocket* socket,
                                const Asked& asked);
    void LoginChecked(const QPointer<QTcpSocket>& socket, const Asked& asked,
                      const QHostAddress& from, bool wasBlocked, bool remember, bool match);
    Answer Call(const QString& word, const QByteArray& body);
    Answer Texts();
    // The session id of the request's cookie when it names a live session (*csrf its token).
    QByteArray SessionOf(const QHttpServerRequest& request, QByteArray* csrf);
    bool HostAllowed(const QByteArray& host) const;
    // "; Secure" when served over TLS: the browser then never sends the cookie in the clear.
    QByteArray CookieSecure() const {
        return IsTls() ? QByteArrayLiteral("; Secure") : QByteArray();
    }
    void OnWebSocket();
    // The lines printed by one command, as objects ("end" dropped).
    QList<QJsonObject> RunCommand(const QStringList& fields);
    void SendToSockets(const QString& text);
    // The users and favourites online as the open pages know them: a keep-alive sends the
    // difference only (user/fav lines, usergone/favgone for a nick gone).
    void SendUserChanges();
    QHash<QString, QByteArray> ListedUsers(const QString& word, const QString& type);
    QHash<QString, QByteArray> m_usersSeen;
    QHash<QString, QByteArray> m_favsSeen;
    bool m_userChangesQueued = false;
    // Follows the search the result rows belong to (searchstate lines) and names it in each
    // result line.
    void NoteSearch(QJsonObject& line);

    WebConsoleLink m_console;
    WebRemoteOptions m_options;
    quint16 m_port = 0;
    WebSessions m_sessions;
    struct Socket {
        QWebSocket* Socket = nullptr;
        QByteArray Session;
    };
    QList<Socket> m_sockets;
    // Connections handed to the WebSocket server, until their WebSocket comes out of it.
    QList<QPointer<QTcpSocket>> m_upgrading;
    // The search whose rows the results list holds, as the last searchstate line told.
    qint64 m_searchId = 0;
    // The language table last served, by the language's name.
    QString m_textsLanguage;
    QJsonObject m_texts;
    // Setting Options WebRemoteHosts, read at Start.
    QStringList m_hostNames;
    WebListener* m_listener = nullptr;
    // The page's files as last read, with their gzip form and tag, by name.
    struct PageFile {
        qint64 Stamp = 0;
        qint64 Size = -1;
        QByteArray Body;
        QByteArray Gzip;
        QByteArray Tag;
    };
    mutable QHash<QString, PageFile> m_pageFiles;
    // Addresses with a stranger's password check under way (one at a time each).
    QSet<QByteArray> m_checking;
    // Last: it goes first, dropping the answers of checks still running, which use the above.
    std::unique_ptr<WebPasswordChecks> m_checks;
};

// Makes sure a web remote password is stored in settingsFile: when there is none, stores the
// hash of a new random one and returns it (to be shown once); empty when one was stored before.
// *error is set when the settings file cannot be written.
QString EnsureWebPassword(const QString& settingsFile, QString* error);
