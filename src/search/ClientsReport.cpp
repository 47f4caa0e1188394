/*
 * Sends the peer datagrams of searches, answers and messages, either through one UDP socket aimed
 * at each address in turn or through the transmit function when one is set. SearchClients stores
 * the clamped filters and the query, copies the users into m_pending and starts the timer. Each
 * tick of SearchClientsTimer takes up to BatchSize users at random, sends them one prebuilt
 * request and rearms the timer. EndFanOut signals once per search, and every request, fan-out or
 * single, is counted and recorded in the shared pacer.
 */
#include "search/ClientsReport.h"

#include "base/ErrorLog.h"
#include "directory/OnlineUsers.h"
#include "search/AnswerLimit.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"

// The socket header needs the server class complete wherever it is used.
#include "net/WSocket.h"
#include "net/WSocketServer.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <exception>
#include <utility>

TClientsReport::TClientsReport(const QString& port, QObject* parent)
    : QObject(parent), m_port(port), m_socket(std::make_unique<TWSocket>()) {
    Guarded("UdpSend/Create", [&] {
        m_socket->SetProto("udp");
        m_socket->SetLocalAddr("0.0.0.0");
        m_socket->SetLocalPort("0");
        m_socket->SetLineEnd("\r\n");
        m_socket->SetLineEcho(false);
        m_socket->SetLineEdit(false);
        m_socket->SetMultiThreaded(false);
        m_socket->SetFlushTimeout(60);
        m_socket->SetSendFlags(wsSendNormal);
        m_socket->SetLingerOnOff(wsLingerOn);
        m_socket->SetLingerTimeout(0);
        m_socket->SetSocksLevel("5");
        m_socket->SetSocksAuthentication(socksNoAuthentication);
        m_timer.setSingleShot(false);
        connect(&m_timer, &QTimer::timeout, this, &TClientsReport::SearchClientsTimer);
    });
}

TClientsReport::~TClientsReport() = default;

bool TClientsReport::SearchClients(const QList<TSearchTarget>& users, const QByteArray& query,
                                   int minFrequencyKHz, int minBitrate, int minSpeed) {
    // A query that is too long is refused before any member changes, so a search already running
    // goes on as it was.
    if (query.size() > Datagram::MaxQueryBytes) return false;
    bool started = false;
    Guarded("UdpSend/SearchClients", [&] {
        m_minFrequencyKHz = WireMinFrequencyKHz(minFrequencyKHz);
        m_minBitrate = WireMinBitrate(minBitrate);
        m_minSpeed = minSpeed;
        m_query = query;
        m_fanOutEnded = false;
        if (m_results) m_results->Clear();
        m_pending = users;
        // A generator is made at most once, and only when SetRandomSource gave none. The
        // shared_ptr keeps it alive in every copy of the function, and a bound of 0 yields 0
        // instead of a draw.
        if (!m_random && !m_seeded) {
            auto* generator = new QRandomGenerator(quint32(QDateTime::currentMSecsSinceEpoch()));
            m_random = [generator = std::shared_ptr<QRandomGenerator>(generator)](quint32 bound) {
                return bound ? generator->bounded(bound) : 0u;
            };
            m_seeded = true;
        }
        // The first batch goes out at once.
        m_timer.setInterval(1);
        m_timer.start();
        started = true;
    });
    // Emitted with the clamped wire values, and only when every guarded step ran.
    if (started) emit SearchStarted(m_query, m_minFrequencyKHz, m_minBitrate);
    return started;
}

int TClientsReport::WireMinBitrate(int chosen) {
    // Peers compare "at least", so one less than the chosen rate lets files of exactly that
    // rate through: 128 goes out as 127, and 256 fits the byte as 255.
    const int rate = qBound(0, chosen, 256);
    return rate > 0 ? rate - 1 : 0;
}

QByteArray TClientsReport::SearchRequest(const QByteArray& query, int minFrequencyKHz,
                                         int minBitrate) {
    return Datagram::BuildSearchRequest(query, quint8(WireMinFrequencyKHz(minFrequencyKHz)),
                                        quint8(WireMinBitrate(minBitrate)));
}

// The request is counted and recorded in the pacer only when exactly one datagram left, so a
// failed send does not make the peer wait longer.
bool TClientsReport::SendRequest(const QString& address, const QByteArray& datagram) {
    bool sent = false;
    Guarded("UdpSend/SendRequest", [&] {
        sent = SendDatagrams(address, {datagram}) == 1;
        if (!sent) return;
        ++m_requestsSent;
        m_pacer.Sent(address);
    });
    return sent;
}

bool TClientsReport::SearchClients(const QList<std::shared_ptr<TOnlineUser>>& users,
                                   const QByteArray& query, int minFrequencyKHz, int minBitrate,
                                   int minSpeed) {
    QList<TSearchTarget> targets;
    targets.reserve(users.size());
    for (const auto& user : users)
        if (user) targets.append({user->Nick, user->IP, user->ConnType});
    return SearchClients(targets, query, minFrequencyKHz, minBitrate, minSpeed);
}

void TClientsReport::SearchClientsTimer() {
    // The timer is stopped on entry and rearmed only at the end. A return on a full result list
    // leaves it stopped, so Searching turns false, while an emptied user list keeps it ticking
    // with nobody to ask.
    m_timer.stop();
    Guarded("UdpSend/SearchClientsTimer", [&] {
        if (m_results && m_results->LimitReached()) {
            EndFanOut();
            return;
        }
        // The last batch went out one interval ago: its answers had their time.
        if (m_pending.isEmpty()) EndFanOut();
        const QByteArray request =
            Datagram::BuildSearchRequest(m_query, quint8(m_minFrequencyKHz), quint8(m_minBitrate));
        int taken = 0;
        int sent = 0;
        while (!m_pending.isEmpty() && taken < BatchSize) {
            // A draw outside the list, possible from a replaced source, takes the first entry.
            const quint32 draw = m_random ? m_random(quint32(m_pending.size())) : 0;
            const qsizetype i = qsizetype(draw) < m_pending.size() ? qsizetype(draw) : 0;
            // The last entry takes the drawn one's place: taking from the middle of a list of
            // 100,000 users moved all behind it, a hundred times a batch.
            if (i != m_pending.size() - 1) std::swap(m_pending[i], m_pending.last());
            const TSearchTarget user = m_pending.takeLast();
            ++taken;
            // Skipped users still count toward BatchSize: a batch that draws 100 users, 30 of them
            // too slow, sends 70 requests.
            if (user.Nick == m_ownName || user.ConnType < m_minSpeed) continue;
            if (SendDatagrams(user.IP, {request}) > 0) {
                ++m_requestsSent;
                ++sent;
                m_pacer.Sent(user.IP);
            }
        }
        // Nobody was asked by the last batch: no answer to wait for.
        if (taken > 0 && sent == 0 && m_pending.isEmpty()) EndFanOut();
        m_timer.setInterval(m_batchIntervalMs);
        m_timer.start();
    });
}

void TClientsReport::EndFanOut() {
    // SearchClients clears the flag, so the first call after it signals and later calls, such as
    // those from ticks over the empty list, do nothing.
    if (m_fanOutEnded) return;
    m_fanOutEnded = true;
    emit FanOutFinished();
}

int TClientsReport::SendDatagrams(const QString& address, const QByteArrayList& datagrams,
                                  TAnswerLimiter* limiter) {
    int sent = 0;
    if (datagrams.isEmpty()) return 0;
    if (m_transmit) {
        for (const QByteArray& d : datagrams) {
            // The first datagram over the limiter's budget ends the loop; smaller ones after it
            // are dropped too.
            if (limiter && !limiter->SpendBytes(address, d.size())) break;
            m_transmit(address, d);
            ++sent;
        }
        return sent;
    }
    // Each call aims the one socket at this address, the remote port and the local address, and
    // closes it again after sending.
    m_socket->Close();
    m_socket->SetAddr(address);
    m_socket->SetPort(m_port);
    m_socket->SetLocalAddr(m_localAddr);
    m_socket->Connect();
    for (const QByteArray& d : datagrams) {
        if (limiter && !limiter->SpendBytes(address, d.size())) break;
        if (m_socket->Send(d) >= 0) ++sent;
    }
    m_socket->Close();
    return sent;
}

void TClientsReport::AnswerClientSearch(const QString& address, QByteArrayList hits) {
    Guarded("UdpSend/AnswerClientSearch", [&] {
        if (hits.isEmpty()) return;
        const QByteArray name = hits.takeFirst();
        QByteArrayList datagrams;
        // Finish flushes the last partly filled datagram. With the name alone no datagram is
        // built, and SendDatagrams returns at once on the empty list.
        Datagram::HitPacker packer(name, [&datagrams](const QByteArray& d) { datagrams << d; });
        for (const QByteArray& line : hits)
            packer.Add(line);
        packer.Finish();
        SendDatagrams(address, datagrams);
    });
}

bool TClientsReport::SendMessage(const QString& address, const QByteArray& text) {
    if (text.size() > Datagram::MaxMessageBody) return false;
    bool sent = false;
    Guarded("UdpSend/SendMessage", [&] {
        sent = SendDatagrams(address, {Datagram::Build(Datagram::PrivateMessage, text)}) == 1;
    });
    return sent;
}
