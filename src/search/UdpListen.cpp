#include "search/UdpListen.h"

#include "base/ErrorLog.h"
#include "directory/OnlineUsers.h"
#include "library/LocalSongs.h"
#include "net/NetConfig.h"
#include "net/ReachProbe.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/HitRouter.h"
#include "search/SearchResults.h"

// The socket header needs the server class complete wherever it is used.
#include "net/WSocket.h"
#include "net/WSocketServer.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <exception>

namespace {
// Thrown from inside the song search to end it once a request has all the lines it may get.
struct EnoughHits {};
} // namespace

TUdpListenSocket::TUdpListenSocket(TClientsReport* sender, TSearchResults* results, QObject* parent)
    : QObject(parent), m_sender(sender), m_results(results) {
    m_messageLimiter.SetSourceRequests(DefaultMessagesPerSource);
    m_messageLimiter.SetSourceWindowMs(DefaultMessageWindowMs);
    m_allMessagesLimiter.SetSourceRequests(DefaultMessagesInAll);
    m_allMessagesLimiter.SetSourceWindowMs(DefaultMessageWindowMs);
    m_listedMessagesLimiter.SetSourceRequests(DefaultMessagesInAll);
    m_listedMessagesLimiter.SetSourceWindowMs(DefaultMessageWindowMs);
}

void TUdpListenSocket::SetOnlineUsers(const TOnlineUsers* users) {
    if (users == m_users) return;
    disconnect(m_usersConnection);
    m_users = users;
    m_waiting.clear();
    if (m_users)
        m_usersConnection = connect(m_users, &TOnlineUsers::ListChanged, this,
                                    &TUdpListenSocket::AnswerWaitingRequests);
}

bool TUdpListenSocket::IsListed(const QString& address) const {
    return !m_users || m_users->FindByIP(address);
}

void TUdpListenSocket::AnswerWaitingRequests() {
    try {
        // Taken out first: answering may not add to the list being walked.
        const QHash<QString, WaitingRequest> waiting = std::exchange(m_waiting, {});
        for (auto it = waiting.cbegin(); it != waiting.cend(); ++it) {
            if (it->Since.hasExpired(m_waitingRequestMs)) continue;
            if (IsListed(it.key()))
                AnswerSearch(it->Body, it.key());
            else
                m_waiting.insert(it.key(), *it);
        }
    } catch (const std::exception&) {
        LogError("UdpListen/AnswerWaitingRequests");
    }
}

TUdpListenSocket::~TUdpListenSocket() = default;

bool TUdpListenSocket::Create(const QString& port) {
    try {
        m_socket = std::make_unique<TWSocket>();
        m_socket->SetAddr(m_addr);
        m_socket->SetPort(port);
        m_socket->SetProto("udp");
        m_socket->SetMultiThreaded(true);
        connect(m_socket.get(), &TWSocket::OnDataAvailable, this,
                [this](TWSocket*, int) { DataAvailable(); });
        m_socket->Listen();
        m_createError.clear();
        return true;
    } catch (const std::exception& e) {
        m_createError = QString::fromLocal8Bit(e.what());
        LogError("UdpListen/Create");
    }
    return false;
}

void TUdpListenSocket::DataAvailable() {
    try {
        if (m_buffer.size() < Datagram::ReceiveBufferSize)
            m_buffer.resize(Datagram::ReceiveBufferSize);
        QString from;
        QString fromPort;
        const int count =
            m_socket->ReceiveFrom(m_buffer.data(), int(m_buffer.size()), from, &fromPort);
        if (count < 0) return;
        m_lastFromPort = quint16(fromPort.toUInt());
        HandleDatagram(QByteArrayView(m_buffer.constData(), count), from);
    } catch (const std::exception&) {
        LogError("UdpListen/WSocketError");
    }
}

void TUdpListenSocket::SetReachToken(const QByteArray& token) {
    m_reachToken = token;
    m_reachEchoes = 0;
}

void TUdpListenSocket::HandleDatagram(QByteArrayView datagram, const QString& fromAddr) {
    try {
        if (!m_reachToken.isEmpty() && datagram.size() == ReachProbe::DatagramBytes &&
            ReachProbe::TokenOf(ReachProbe::ProbeKind, datagram) == m_reachToken) {
            EchoReachProbe(fromAddr);
            return;
        }
        Datagram::Parsed d;
        if (!Datagram::Parse(datagram, &d)) {
            ++m_droppedMalformed;
            return;
        }
        switch (d.Kind) {
        case Datagram::SearchRequest:
            AnswerSearch(d.Body, fromAddr);
            break;
        case Datagram::SearchHits: {
            QByteArray payload = d.Body.toByteArray();
            emit HitsReceived(payload);
            if (m_router) payload = m_router->RouteHits(payload);
            if (m_results && !payload.isEmpty()) m_results->AddSearchResult(payload);
            break;
        }
        case Datagram::PrivateMessage: {
            const TOnlineUserPtr listed = m_users ? m_users->FindByIP(fromAddr) : nullptr;
            // A source over its own limit does not use up what the others may send.
            TAnswerLimiter& all = listed ? m_listedMessagesLimiter : m_allMessagesLimiter;
            if (!m_messageLimiter.AdmitRequest(fromAddr) ||
                !all.AdmitRequest(QStringLiteral("0.0.0.0"))) {
                ++m_droppedMessages;
                break;
            }
            QByteArrayView sender, text;
            Datagram::SplitMessage(d.Body, &sender, &text);
            emit MessageReceived(SenderShown(sender, listed, fromAddr), text.toByteArray());
            break;
        }
        }
    } catch (const std::exception&) {
        LogError("UdpListen/WSocketError");
    }
}

void TUdpListenSocket::EchoReachProbe(const QString& fromAddr) {
    if (m_reachEchoes >= MaxReachEchoes || m_lastFromPort == 0) return;
    ++m_reachEchoes;
    if (m_reachEchoes == 1) emit ReachProbeReceived();
    // From a socket of its own: the listener's socket only receives.
    QUdpSocket socket;
    QHostAddress local;
    if (!NetConfig::EffectiveLocalAddress(QString(), &local)) return;
    if (!local.isNull() && !socket.bind(local, 0)) {
        LogError("UdpListen/EchoReachProbe");
        return;
    }
    socket.writeDatagram(ReachProbe::Build(ReachProbe::EchoKind, m_reachToken),
                         QHostAddress(fromAddr), m_lastFromPort);
}

QByteArray TUdpListenSocket::SenderShown(QByteArrayView claimed, const TOnlineUserPtr& listed,
                                         const QString& fromAddr) const {
    // Without a directory there is nothing to check the name against.
    if (!m_users) return claimed.toByteArray();
    // Anyone can write any nick into a datagram: a source nobody online uses is shown by its
    // address, so that a stranger cannot pass for a friend.
    if (!listed) return fromAddr.toLatin1();
    // From a user's address, the name it gives stands, unless it is that of a user online
    // elsewhere: that one cannot have sent it, and the address's own user is shown instead.
    // (Several users may share an address, so a name listed there stands.)
    const TOnlineUserPtr named = claimed.isEmpty() ? nullptr : m_users->FindByNick(claimed);
    return named && named->IP != fromAddr ? listed->Nick : claimed.toByteArray();
}

void TUdpListenSocket::AnswerSearch(QByteArrayView body, const QString& fromAddr) {
    Datagram::SearchRequestBody request;
    if (!Datagram::ParseSearchRequest(body, &request)) {
        ++m_droppedMalformed;
        return;
    }
    if (!m_songs || !m_sender) return;
    if (!IsListed(fromAddr)) {
        // A forged source must not turn a few bytes into a flood at its victim: nothing goes
        // back until the directory lists the address. One request waits per source.
        auto found = m_waiting.find(fromAddr);
        if (found != m_waiting.end()) {
            found->Body = body.toByteArray();
            return;
        }
        if (m_waiting.size() >= m_maxWaitingRequests) {
            // Make room by dropping the stale ones; when all are fresh the newcomer waits not.
            for (auto it = m_waiting.begin(); it != m_waiting.end();)
                it = it->Since.hasExpired(m_waitingRequestMs) ? m_waiting.erase(it) : std::next(it);
            if (m_waiting.size() >= m_maxWaitingRequests) return;
        }
        WaitingRequest w;
        w.Body = body.toByteArray();
        w.Since.start();
        m_waiting.insert(fromAddr, w);
        emit NewSearcherWaiting();
        return;
    }
    // The per-source limit is checked before the search, so that a flood costs no searching.
    if (!m_limiter.AdmitRequest(fromAddr)) return;

    QByteArrayList datagrams;
    Datagram::HitPacker packer(m_songs->UserName,
                               [&datagrams](const QByteArray& d) { datagrams << d; });
    const int maxLines = m_limiter.MaxHitLines();
    try {
        m_songs->ForEachHit(
            request.Query, request.MinFrequencyHz, request.MinBitrate, [&](QByteArrayView line) {
                if (packer.Add(line) && maxLines > 0 && packer.LinesPacked() >= maxLines)
                    throw EnoughHits{};
            });
    } catch (const EnoughHits&) {
    }
    packer.Finish();
    if (!datagrams.isEmpty()) m_sender->SendDatagrams(fromAddr, datagrams, &m_limiter);
}
