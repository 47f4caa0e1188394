#pragma once
// The web remote: the console's commands and events over HTTP and a WebSocket, for a person at a
// browser. A call becomes one console command line whose printed lines are its answer; every
// other printed line is an event sent to each open WebSocket.
//
//   GET  /, /index.html, /app.js, /style.css, /favicon.*   the page (web/ of the shipped data)
//   POST /api/login {"password"}      -> {"csrf"} and the session cookie
//   POST /api/logout                  -> {}
//   GET  /api/session                 -> {"csrf"} while the cookie is valid
//   GET  /api/texts                   -> {"language", "texts": {"n": text}}
//   POST /api/<command word> {fields} -> {"lines": [...]}
//   GET  /api/events                  WebSocket of event lines, {"type":"hello"} first
#include "web/WebSessions.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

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

struct WebRemoteOptions {
    QHostAddress Address = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 Port = 0;     // 0 picks a free one
    QString SettingsFile; // Quaver.ini: WebPassword and WebRemoteHosts are read from it
    QString WebDir;       // the page's files; empty: web/ of the shipped data
    WebSessionLimits Limits;
    // Request text (head and body) one connection may send before it is answered.
    qint64 MaxRequestBytes = 1024 * 1024;
    // A connection silent this long is closed (a WebSocket is not).
    int IdleMs = 60 * 1000;
    // Connections open at once; more are closed as they come.
    int MaxConnections = 256;
    // A WebSocket that has this much unsent is closed (the page reconnects and fetches lists).
    qint64 MaxSocketBacklog = 8 * 1024 * 1024;
};

class WebRemote : public QAbstractHttpServer {
    Q_OBJECT
public:
    WebRemote(WebConsoleLink console, WebRemoteOptions options, QObject* parent = nullptr);
    ~WebRemote() override;

    // Starts listening; false with the reason when the address cannot be taken.
    bool Start(QString* error);
    quint16 Port() const { return m_port; }
    QHostAddress Address() const { return m_options.Address; }

    // An event line as the console prints it: sent to every open WebSocket.
    void BroadcastLine(const QByteArray& line);
    int SocketCount() const { return int(m_sockets.size()); }
    WebSessions& Sessions() { return m_sessions; }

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
    static Answer Json(int status, const QJsonObject& object);
    static Answer Error(int status, const QString& text);
    void Send(QTcpSocket* socket, const QHttpServerRequest& request, Answer answer, bool api) const;

    Answer HandleApi(const QHttpServerRequest& request, const QString& path);
    Answer ServeFile(const QHttpServerRequest& request, const QString& path) const;
    Answer Login(const QHttpServerRequest& request);
    Answer Call(const QString& word, const QByteArray& body);
    Answer Texts();
    // The session id of the request's cookie when it names a live session (*csrf its token).
    QByteArray SessionOf(const QHttpServerRequest& request, QByteArray* csrf);
    bool HostAllowed(const QByteArray& host) const;
    void OnWebSocket();
    // The lines printed by one command, as objects ("end" dropped).
    QList<QJsonObject> RunCommand(const QStringList& fields);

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
    // The language table last served, by the language's name.
    QString m_textsLanguage;
    QJsonObject m_texts;
    // Setting Options WebRemoteHosts, read at Start.
    QStringList m_hostNames;
};

// Makes sure a web remote password is stored in settingsFile: when there is none, stores the
// hash of a new random one and returns it (to be shown once); empty when one was stored before.
// *error is set when the settings file cannot be written.
QString EnsureWebPassword(const QString& settingsFile, QString* error);
