#pragma once
// THttpCli: one asynchronous HTTP GET at a time, on libcurl driven by the Qt event loop.
// Several clients run in parallel. Events are signals as on TWSocket (see WSocket.h) and are
// always raised from the event loop, never from inside libcurl.
//
//   auto* http = new THttpCli();
//   http->SetURL("http://host/quaverver.txt");
//   http->SetRcvdStream(&buffer);            // a QIODevice the caller owns, open for writing
//   connect(http, &THttpCli::OnRequestDone, this, [](THttpCli* Sender, auto, int ErrCode) {
//       ...; delete Sender;                  // allowed: the client is not touched afterwards
//   });
//   http->GetASync();
//
// OnRequestDone error codes: 0 = the document arrived whole. Otherwise one of the httperr*
// values below, the HTTP status (400..599) of an error answer, or 1000 + the libcurl code of a
// transport failure (no connection, no such host, TLS failure, too many redirects...). The body
// of an error answer is not written to RcvdStream, so a failed request leaves it empty.
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <stdexcept>

class EHttpException : public std::runtime_error {
public:
    explicit EHttpException(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

class THttpCli : public QObject {
    Q_OBJECT
public:
    enum THttpRequest { httpGET };
    enum THttpState { httpReady, httpBusy };

    static constexpr int httperrNoError = 0;
    static constexpr int httperrAborted = 3;      // Abort was called
    static constexpr int httperrBodyTooLarge = 4; // the body went past MaxBodySize
    static constexpr int httperrStreamWrite = 5;  // RcvdStream refused the bytes
    static constexpr int httperrTransport = 1000; // + the libcurl error code

    static constexpr const char* DefaultUserAgent = "Mozilla/3.0 (compatible)";
    static constexpr const char* DefaultAccept =
        "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

    explicit THttpCli(QObject* parent = nullptr);
    // A running request is dropped without raising any event.
    ~THttpCli() override;

    // Full request URL, query included. Characters not allowed in a URL (blanks, control and
    // non-ASCII characters) are percent-encoded on the wire; the property keeps the text as set.
    // Only http and https are fetched, and redirects are followed within them.
    const QString& URL() const { return m_url; }
    void SetURL(const QString& value) { m_url = value; }
    // HTTP proxy host and port (80 when empty); an empty Proxy means a direct request
    // (environment proxy variables are ignored).
    const QString& Proxy() const { return m_proxy; }
    void SetProxy(const QString& value) { m_proxy = value.trimmed(); }
    const QString& ProxyPort() const { return m_proxyPort; }
    void SetProxyPort(const QString& value) { m_proxyPort = value.trimmed(); }
    // Credentials sent to the proxy (when Username is not empty).
    void SetUsername(const QString& value) { m_username = value; }
    const QString& Username() const { return m_username; }
    void SetPassword(const QString& value) { m_password = value; }
    // The Referer header; empty = not sent.
    const QString& Reference() const { return m_reference; }
    void SetReference(const QString& value) { m_reference = value; }
    // Belongs to the caller.
    qint64 Tag() const { return m_tag; }
    void SetTag(qint64 value) { m_tag = value; }
    // Where the body goes as it arrives; owned by the caller. Null = the body is only counted.
    QIODevice* RcvdStream() const { return m_rcvdStream; }
    void SetRcvdStream(QIODevice* stream) { m_rcvdStream = stream; }
    // Largest body accepted; a longer one ends the request with httperrBodyTooLarge.
    // 0 (default) = no limit.
    qint64 MaxBodySize() const { return m_maxBodySize; }
    void SetMaxBodySize(qint64 bytes) { m_maxBodySize = bytes > 0 ? bytes : 0; }
    // Redirects followed before the request fails (default 10). With 0 none is followed: a
    // redirect answer then ends the request with 0 and its 3xx StatusCode.
    int MaxRedirects() const { return m_maxRedirects; }
    void SetMaxRedirects(int count) { m_maxRedirects = count > 0 ? count : 0; }
    // Asks for the document from this byte offset on ("Range: bytes=N-"); 0 (default) = whole.
    // The server may still send the whole document: StatusCode then is 200, not 206.
    qint64 RangeFrom() const { return m_rangeFrom; }
    void SetRangeFrom(qint64 offset) { m_rangeFrom = offset > 0 ? offset : 0; }

    // httpBusy from GetASync until just before OnRequestDone is raised.
    THttpState State() const { return m_state; }
    // Body bytes received so far (written to RcvdStream).
    qint64 RcvdCount() const { return m_rcvdCount; }
    // Of the answer (after redirects, of the last one). 0 until a status line arrived.
    int StatusCode() const { return m_statusCode; }
    const QByteArray& ReasonPhrase() const { return m_reasonPhrase; }
    // The header line being reported by OnHeaderData, without its line end.
    const QByteArray& LastResponse() const { return m_lastResponse; }
    // Text of the last transport failure, for logs.
    const QString& ErrorText() const { return m_errorText; }

    // Starts a GET of URL and returns at once; OnRequestDone reports the end (also when the
    // request cannot even start). Throws EHttpException("HTTP component is busy") while a
    // request is running.
    void GetASync();
    // Stops the running request: StatusCode becomes 404, ReasonPhrase "Connection aborted on
    // request", no further header or body events come, and OnRequestDone(httperrAborted)
    // follows from the event loop. Nothing happens when no request is running.
    void Abort();

signals:
    void OnRequestDone(THttpCli* Sender, THttpCli::THttpRequest RqType, int ErrCode);
    // One header line of the answer arrived (status lines not included); read it with
    // LastResponse. With redirects the lines of every answer come in order.
    void OnHeaderData(THttpCli* Sender);
    // A block of the body arrived; it is already written to RcvdStream and counted.
    void OnDocData(THttpCli* Sender, const char* Data, int Len);

private:
    friend class THttpMulti;
    struct TPending {
        enum Kind { Status, Header, Body } kind;
        QByteArray data;
    };

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
    void TransferDone(int curlCode);
    void DispatchPending();
    void FinishLater(int error);
    void Finish();
    void ReleaseTransfer();
    bool Guard(const std::function<void()>& call);

    QString m_url, m_proxy, m_proxyPort, m_username, m_password, m_reference;
    qint64 m_tag = 0;
    QPointer<QIODevice> m_rcvdStream;
    qint64 m_maxBodySize = 0;
    int m_maxRedirects = 10;
    qint64 m_rangeFrom = 0;

    THttpState m_state = httpReady;
    qint64 m_rcvdCount = 0;
    int m_statusCode = 0;
    QByteArray m_reasonPhrase, m_lastResponse;
    QString m_errorText;

    void* m_easy = nullptr;    // CURL*
    void* m_headers = nullptr; // curl_slist*
    bool m_attached = false;   // on the multi handle
    QByteArray m_errorBuffer;
    int m_wireStatus = 0; // status of the answer curl is reading (ahead of the events)
    qint64 m_wireBodyCount = 0;
    bool m_capExceeded = false;
    bool m_streamFailed = false;
    QList<TPending> m_pending;
    bool m_dispatching = false;
    bool m_transferDone = false;
    int m_doneError = 0;
    bool m_finishing = false;
    quint64 m_request = 0;
};
