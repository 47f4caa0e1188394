#pragma once
// A redis-server of the test's own on 127.0.40.1 and a free port, with a generated configuration
// that keeps nothing on disk, and a small client that speaks its protocol for looking inside.
#include "common/TestUtil.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

class RedisTestServer {
public:
    // Whether redis-server is installed; tests that need it skip with SkipMessage() otherwise.
    static bool Installed();
    static const char* SkipMessage();

    RedisTestServer() = default;
    ~RedisTestServer();
    RedisTestServer(const RedisTestServer&) = delete;
    RedisTestServer& operator=(const RedisTestServer&) = delete;

    // Starts it (again on the same port after Stop, empty); true once it accepts connections.
    bool Start();
    // Ends it and waits for the end; what it held is gone.
    void Stop();
    // Stops it where it stands (SIGSTOP) and lets it go on (SIGCONT): a Redis that hangs.
    void Freeze();
    void Thaw();

    QString Url() const;
    quint16 Port() const { return m_port; }
    static constexpr const char* kAddress = "127.0.40.1";

    // One reply of Redis, as far as the tests read them.
    struct Value {
        enum Type { None, Status, Error, Integer, String, Nil, Array } type = None;
        QByteArray text; // Status, Error, String
        qint64 integer = 0;
        QList<Value> items; // Array
    };
    // Sends one command and reads its reply (type None when none came).
    Value Command(const QList<QByteArray>& args);

private:
    TempFolder m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};
