/*
 * Runs a real ngircd on loopback for as long as the object lives. The constructor finds a free
 * port, writes a configuration that listens on it, starts the daemon in the foreground, and counts
 * it ready only once a TCP connection to that port succeeds. The destructor ends the process.
 * Callers check Ready() before they use Port() or ServersIni().
 */
#pragma once
// A real ngircd on 127.0.0.1 and a free port, for as long as the object lives.
#include "common/TestUtil.h"

#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

class NgircdServer {
public:
    NgircdServer() {
        {
            // Listening on port 0 lets the system pick a free port. The probe closes at the end of
            // the block, which leaves the port for ngircd.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            m_port = probe.serverPort();
        }
        const QString conf = m_folder.Write(
            "ngircd.conf", "[Global]\nName = irc.test\nInfo = Quaver chat test\nListen = "
                           "127.0.0.1\nPorts = " +
                               QByteArray::number(m_port) +
                               "\nMotdPhrase = Hello\n[Limits]\nMaxPenaltyTime = 0\n"
                               "[Options]\nPAM = no\nDNS = no\nIdent = no\n");
        Program = QStandardPaths::findExecutable(
            "ngircd", {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"});
        // Without the executable nothing starts, Ready() stays false, and the empty Program shows
        // why.
        if (Program.isEmpty()) return;
        m_process.start(Program, {"-n", "-f", conf});
        m_ready = m_process.waitForStarted(5000) && WaitUntil([&] {
                      QTcpSocket probe;
                      probe.connectToHost(QHostAddress::LocalHost, m_port);
                      return probe.waitForConnected(200);
                  });
    }
    ~NgircdServer() {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) m_process.kill();
    }
    bool Ready() const { return m_ready; }
    quint16 Port() const { return m_port; }
    // The one line of servers.ini that names this server.
    QByteArray ServersIni() const {
        return "n0=Random EFnet serverSERVER:127.0.0.1:" + QByteArray::number(m_port) +
               "GROUP:EFnet\r\n";
    }
    QString Program;

private:
    TempFolder m_folder;
    quint16 m_port = 0;
    QProcess m_process;
    bool m_ready = false;
};
