#pragma once
// The link to the directory server: the login request, repeated as a keep-alive that also brings
// the changes to the list of users online. Every reply is a zip archive holding users.txt (after
// a login) or changes.txt (after a keep-alive), unpacked into temp/ and applied to the directory.
#include "net/HttpCli.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class TOnlineUsers;

// The values a login request announces.
struct TLoginValues {
    QString ServerAddress; // scheme, host and port; the request paths are appended
    QString User;
    QString Pass;
    int SongCount = 0;
    int SongSize = 0; // shared megabytes
    QString Port;     // the upload server's port as decimal text
    int ConnType = 0;
    QByteArray SecPass; // sent byte for byte: the login dialog sends it scrambled
};

class THTTPLogin : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultKeepAliveMs = 120000;
    // The status line once a list is applied, the count of users as %1.
    static constexpr int OnlineTextNumber = 170;
    // The status line when the directory's certificate was refused; the reason as %1.
    static constexpr int UntrustedTextNumber = 290;

    // Why a request brought no list.
    enum class Failure {
        WrongPassword, // 403: the nick is registered with another password
        BadNick,       // 400: the directory does not take this nick (or the values sent)
        ServerError,   // any other error answer
        Unreachable,   // no connection, or no answer within a keep-alive interval
        BadReply,      // an answer that is empty, no archive, or without a readable list
        // The directory's TLS certificate failed its check (name, expiry, CA, pin) or the
        // handshake failed: the connection ended before anything of the request was sent.
        Untrusted,
    };
    Q_ENUM(Failure)
    // The failure of a request that ended with this OnRequestDone error code; 0 (the request
    // itself went well) is a reply that could not be applied.
    static Failure Classify(int error);
    // The server turned this user away: the client is not online at all.
    static bool IsRefusal(Failure why) {
        return why == Failure::WrongPassword || why == Failure::BadNick;
    }
    // The translated text that says what went wrong; ServerError's text takes the status
    // code as %1, Untrusted's the reason the TLS check gave.
    static int FailureTextNumber(Failure why);

    explicit THTTPLogin(TOnlineUsers* users, QObject* parent = nullptr);
    ~THTTPLogin() override;

    // Starts one GET of url (already encoded, see LoginURL) and returns at once; the reply is
    // applied when it arrives. A request still running is dropped first. The keep-alive runs
    // from the first Login on. A login is a new attempt: its failure is told again even when
    // the requests before it failed too.
    void Login(const QString& url);
    // The keep-alive tick: a request still running is aborted and nothing is sent; otherwise the
    // login goes out again with the current values (KeepAliveURL).
    void OnKeepAliveTimer();
    // Sends the keep-alive now, to learn of users who have just come online (an unknown address
    // searched us), at most once per EarlyRefreshMs: a call within that time is put off to its
    // end. Nothing before the first Login.
    void RefreshEarly();
    void SetEarlyRefreshMs(int ms) { m_earlyRefreshMs = ms; }
    int EarlyRefreshMs() const { return m_earlyRefreshMs; }

    // Every character but "&-./0-9:=?A-Z_a-z" becomes "%" and two upper-case hex digits of each
    // of its UTF-8 bytes.
    static QByteArray URLEncode(const QString& text);
    // One query value: as URLEncode, and "&" and "=" are escaped too so that the value cannot
    // split the query.
    static QByteArray URLEncodeValue(const QString& text);
    // The login URL, or with keepAlive the keep-alive URL ending in "&update=&".
    static QString LoginURL(const TLoginValues& values, bool keepAlive);
    static QString FirewallURL(const QString& serverAddress);

    // The values of the next keep-alive, read at each tick (so a rescan or a new nick is told).
    void SetCurrentValuesQuery(std::function<TLoginValues()> query) {
        m_currentValues = std::move(query);
    }

    void SetKeepAliveInterval(int ms);
    int KeepAliveInterval() const { return m_keepAliveTimer.interval(); }
    bool KeepAliveActive() const { return m_keepAliveTimer.isActive(); }
    // Limits of the reply: body bytes and the bytes unpacked from it.
    void SetMaxReplyBytes(qint64 bytes) { m_maxReplyBytes = bytes; }
    // A reply is applied in slices of about this many milliseconds, one per turn of the event
    // loop, so that a list of 100,000 users does not hold up the window in one piece.
    void SetApplySliceMs(int ms) { m_applySliceMs = ms; }
    int ApplySliceMs() const { return m_applySliceMs; }
    // A reply is being applied.
    bool Applying() const { return m_pending.has_value(); }

    // The client of the running or last request; null before the first Login.
    THttpCli* HttpCli() const { return m_http; }
    // The file receiving the current reply.
    const QString& TempFileName() const { return m_tempFileName; }
    // The transport's own words for the last failed request (a TLS check's reason, for one).
    const QString& LastErrorText() const { return m_lastErrorText; }

signals:
    // The status line takes a translated text (135 while users.txt is read).
    void StatusTextChanged(int textNumber);
    // A reply was applied to the directory (also when a bad line ended it early).
    void ReplyApplied();
    // A request ended without a list being applied (transport error, error answer, empty or
    // bad reply). error: the OnRequestDone code (0 for a reply that could not be applied).
    // firstOfStreak: the requests since the last applied list (or the last Login) went well,
    // so this is news to the person; a keep-alive that keeps failing is not.
    // After a refusal the directory is empty: this client is not online.
    void ReplyFailed(int error, bool firstOfStreak);

private:
    void Send(const QString& url);
    void OnRequestDone(THttpCli* sender, int error);
    // Unpacks the reply and reads its list; for a whole list the directory is emptied. False
    // when there is no list to apply.
    bool StartApply(bool update);
    // The request or its reply failed: the list is no longer current, a refusal empties it, and
    // the failure is announced (the first of a streak marked as such).
    void Fail(int error);
    // Applies lines of the pending reply until the slice's time is up or the reply ends.
    void ApplySlice();
    // The whole reply was applied, or a bad line ended it (whole false).
    void EndApply(bool whole);
    void DropRequest();

    struct TPendingReply {
        QByteArray Text;
        qsizetype Next = 0; // where the first line not applied yet starts
        bool Update = false;
        bool StatusShown = false;
        QString ListFile;
        QString ReplyFile;
    };
    int m_earlyRefreshMs = 10000;
    int m_applySliceMs = 8;
    QString m_tempFileName;
    QTimer m_keepAliveTimer;
    std::optional<TPendingReply> m_pending;
    QTimer m_applyTimer;

    std::function<TLoginValues()> m_currentValues;
    TOnlineUsers* m_users;
    QPointer<THttpCli> m_http;
    QElapsedTimer m_lastEarlyRefresh;
    QTimer m_earlyRefreshTimer;
    std::unique_ptr<QFile> m_stream;
    QString m_url;
    QString m_lastErrorText;
    // A complete list (or the changes after one) was applied since the last failure. Until then
    // the keep-alive asks for the whole list: changes alone cannot rebuild a list never received.
    bool m_haveList = false;
    // The person was told of a failure that has not ended yet.
    bool m_failureTold = false;
    qint64 m_maxReplyBytes = 64LL * 1024 * 1024;
};
