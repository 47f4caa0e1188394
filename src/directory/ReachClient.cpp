/*
 * Runs one reachability check at a time against the directory. Check drops any earlier request,
 * makes a fresh random token, publishes it through TokenChanged and sends it with the port in an
 * HTTP GET whose body collects in a QBuffer. OnDone parses the body with ParseAnswer, stores the
 * result, clears the token and emits Checked. Text and Word turn results into display text.
 */
#include "directory/ReachClient.h"

#include "base/ErrorLog.h"
#include "net/HttpCli.h"
#include "net/ReachProbe.h"

#include <QBuffer>
#include <QRandomGenerator>

TReachClient::TReachClient(QObject* parent) : QObject(parent) {
    // The directory's own time-outs are a few seconds; a slow link gets some more.
    m_timeout.setInterval(15000);
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        if (m_http) m_http->Abort();
    });
}

TReachClient::~TReachClient() {
    Drop();
}

void TReachClient::Drop() {
    m_timeout.stop();
    if (m_http) {
        // This is disconnected first, so nothing the abort reports reaches OnDone for a request
        // that was already given up.
        disconnect(m_http, nullptr, this, nullptr);
        m_http->Abort();
        m_http->deleteLater();
        m_http = nullptr;
    }
    delete m_body;
    m_body = nullptr;
}

void TReachClient::Check(const QString& serverAddress, int tcpPort) {
    Guarded("ReachClient/Check", [&] {
        Drop();
        m_port = tcpPort;
        // Each check gets a fresh token, which keeps probes from one check apart from another's.
        QByteArray token(ReachProbe::TokenBytes, '\0');
        QRandomGenerator::system()->generate(token.begin(), token.end());
        // The token is emitted before the request goes out, so the listener holds it before the
        // server's probe can arrive.
        emit TokenChanged(token);
        auto* http = new THttpCli(this);
        m_http = http;
        m_body = new QBuffer;
        m_body->open(QIODevice::WriteOnly);
        http->SetRcvdStream(m_body);
        // A small cap and no redirects: the answer is only a few key=value lines.
        http->SetMaxBodySize(4096);
        http->SetMaxRedirects(0);
        http->SetURL(serverAddress + "/cgi-bin/reach?port=" + QString::number(tcpPort) +
                     "&token=" + QString::fromLatin1(ReachProbe::TokenToHex(token)));
        connect(
            http, &THttpCli::OnRequestDone, this,
            [this](THttpCli* sender, THttpCli::THttpRequest, int error) { OnDone(sender, error); });
        m_timeout.start();
        http->GetASync();
    });
}

void TReachClient::OnDone(THttpCli* sender, int error) {
    // A late reply from a request already dropped or replaced is ignored.
    if (sender != m_http) return;
    // The body is copied out before its buffer is deleted below.
    const QByteArray body = m_body ? m_body->data() : QByteArray();
    m_http = nullptr;
    // deleteLater, not delete: this runs inside the sender's own signal.
    sender->deleteLater();
    delete m_body;
    m_body = nullptr;
    m_timeout.stop();
    // The empty token tells the listener the check is over, whatever its outcome.
    emit TokenChanged(QByteArray());

    Reach tcp = Reach::Unknown;
    Reach udp = Reach::Unknown;
    QString address;
    // 404: a directory that knows no check. Anything else that is no answer (a limit, a
    // failure) leaves it unknown as well: nothing was learnt about the ports.
    if (error == 0 && !ParseAnswer(body, &tcp, &udp, &address)) {
        LogError("ReachClient/OnDone");
        // ParseAnswer may have set one of the two before failing, so both are reset.
        tcp = udp = Reach::Unknown;
    }
    m_tcp = tcp;
    m_udp = udp;
    m_address = address;
    emit Checked(m_port, tcp, udp);
}

bool TReachClient::ParseAnswer(const QByteArray& body, Reach* tcp, Reach* udp, QString* address) {
    bool haveTcp = false;
    bool haveUdp = false;
    for (const QByteArray& raw : body.split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype eq = line.indexOf('=');
        // Skips lines with no "=" and lines that start with it (eq 0, an empty key).
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1);
        // Example: "tcp=yes" and "udp=no" give Yes, No and true. "tcp=maybe" sets nothing, so
        // without another tcp line the answer is false.
        const Reach reach = value == "yes"  ? Reach::Yes
                            : value == "no" ? Reach::No
                                            : Reach::Unknown;
        if (key == "tcp" && reach != Reach::Unknown) {
            *tcp = reach;
            haveTcp = true;
        } else if (key == "udp" && reach != Reach::Unknown) {
            *udp = reach;
            haveUdp = true;
        } else if (key == "address") {
            *address = QString::fromLatin1(value);
        }
    }
    // An address alone, or only one of the two ports, is not an answer.
    return haveTcp && haveUdp;
}

QString TReachClient::Word(Reach reach) {
    switch (reach) {
    case Reach::Yes:
        return QStringLiteral("yes");
    case Reach::No:
        return QStringLiteral("no");
    case Reach::Unknown:
        break;
    }
    // Also reached by any value outside the three enumerators.
    return QStringLiteral("unknown");
}

QString TReachClient::Text(int tcpPort, Reach tcp, Reach udp) {
    // Example: for port 6699, tcp Unknown gives an empty text whatever udp is; tcp No gives the
    // first sentence whatever udp is; tcp Yes with udp Unknown gives the last.
    if (tcp == Reach::Unknown) return QString();
    if (tcp == Reach::No)
        return QStringLiteral("Upload port %1 cannot be reached: other users cannot download from "
                              "you; open TCP %1 and UDP 3593 on your router")
            .arg(tcpPort);
    if (udp == Reach::No)
        return QStringLiteral("Upload port %1 can be reached from the internet, but UDP 3593 "
                              "cannot: other users' searches do not reach you; open UDP 3593 on "
                              "your router")
            .arg(tcpPort);
    return QStringLiteral("Upload port %1 can be reached from the internet").arg(tcpPort);
}
