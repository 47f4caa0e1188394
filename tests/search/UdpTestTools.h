#pragma once
// Loopback peers for the UDP tests. The protocol answers at the port a request names nowhere
// (always the peer port), so every peer of a test listens on one port, each on its own
// 127.0.0.x address.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

#include <memory>
#include <vector>

// A port that was free a moment ago on every one of the addresses.
inline quint16 SharedUdpPort(const QStringList& addresses) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<std::unique_ptr<QUdpSocket>> probes;
        probes.push_back(std::make_unique<QUdpSocket>());
        if (!probes[0]->bind(QHostAddress(addresses.value(0)), 0)) continue;
        const quint16 port = probes[0]->localPort();
        bool all = true;
        for (qsizetype i = 1; i < addresses.size() && all; ++i) {
            probes.push_back(std::make_unique<QUdpSocket>());
            all = probes.back()->bind(QHostAddress(addresses[i]), port);
        }
        if (all) return port;
    }
    return 0;
}

// A plain socket that keeps every datagram it gets and can send from its address.
class UdpPeer : public QObject {
public:
    UdpPeer(const QString& address, quint16 port) {
        m_ok = m_socket.bind(QHostAddress(address), port);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket.receiveDatagram();
                Received << d.data();
                From << d.senderAddress().toString();
            }
        });
    }
    bool Ok() const { return m_ok; }
    void SendTo(const QString& address, quint16 port, const QByteArray& bytes) {
        m_socket.writeDatagram(bytes, QHostAddress(address), port);
    }
    QList<QByteArray> Received;
    QStringList From;

private:
    QUdpSocket m_socket;
    bool m_ok = false;
};
