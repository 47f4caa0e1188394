#pragma once
// Helpers of the network tests: free ports and outside helper programs (SOCKS and HTTP
// proxies) started for one test.
#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <ostream>

// Readable failure messages for byte and text values.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << bytes.toPercentEncoding(" :/;,.=<>()*@?!#$&'[]{}|~+-_^`\"\\").constData() << '"';
}

// A TCP port that was free a moment ago on the given loopback address.
inline quint16 FreePort(const QHostAddress& address = QHostAddress::LocalHost) {
    QTcpServer probe;
    probe.listen(address, 0);
    return probe.serverPort();
}

inline bool PortAccepts(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}

// A helper program running for the length of one test.
class TToolProcess {
public:
    // Empty when the program is not installed.
    static QString Find(const QString& name) { return QStandardPaths::findExecutable(name); }

    // Starts the program and waits until it accepts connections on port.
    bool Start(const QString& program, const QStringList& args, quint16 port) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
        if (!m_process.waitForStarted(5000)) return false;
        for (int i = 0; i < 50; ++i) {
            if (m_process.state() != QProcess::Running) return false;
            if (PortAccepts(port)) return true;
            QThread::msleep(100);
        }
        return false;
    }
    QByteArray Output() { return m_process.readAll(); }
    ~TToolProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
};
