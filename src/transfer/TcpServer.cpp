/*
 * Serves uploads: each accepted connection becomes a TTcpSrvClient that reads one request line and
 * is then refused, closed, or sent the file list or a shared song. Send completions drive the
 * sending: ClientDataSent calls Pump, which reads the next block from the open file, under a
 * shared TRateLimiter budget when one is set. A song gets a row in TUploadListModel, tracked in
 * m_rows by row id with its state and client, and refreshed by a one-second timer per client.
 * Every ending passes through HandOver into m_finishedUploads, and WMUploadDone later deletes
 * those clients through Dispose.
 */
#include "transfer/TcpServer.h"

#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "transfer/RateLimiter.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferProtocol.h"

#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <exception>

using namespace TransferProtocol;

// Rounds to the nearest whole percent under the default rounding mode, so 1 of 3 gives 33.33,
// shown as "33 %". A total of zero or less gives "0 %" instead of being divided by.
QString PercentText(qint64 done, qint64 total) {
    if (total <= 0) return QStringLiteral("0 %");
    return QString::number(qint64(std::nearbyint(double(done) * 100.0 / double(total)))) + " %";
}

QString RateText(double bytesPerSecond) {
    return QString::number(bytesPerSecond / 1024.0, 'f', 2) + " kb/s";
}

// Backslashes become slashes, so a wire path a\b.mp3 shows as a/b.mp3; StopUpload by nick and path
// compares against this form.
QString DisplayPath(const QByteArray& wirePath) {
    return DecodeFileText(wirePath).replace('\\', '/');
}

// ---------------------------------------------------------------------------------------------

void TUploadListModel::SetEnded(quint64 id) {
    // Unknown ids and rows already ended are ignored, so each row signals its change once.
    const int at = IndexOf(id);
    if (at < 0 || m_ended.contains(id)) return;
    m_ended.insert(id);
    emit dataChanged(index(at, 0), index(at, columnCount() - 1), {EndedRole});
}

void TUploadListModel::RemoveEnded() {
    // Walks from the last row back, so removing one does not shift the rows still to be visited.
    for (int row = Count() - 1; row >= 0; --row) {
        const quint64 id = IdAt(row);
        if (m_ended.contains(id)) RemoveRowById(id);
    }
    m_ended.clear();
}

QVariant TUploadListModel::CellData(int row, int column, int role) const {
    if (role == EndedRole) return IsEndedAt(row);
    return TTransferListModel::CellData(row, column, role);
}

// ---------------------------------------------------------------------------------------------

void TTransferSpeed::AddSample(qint64 bytes) {
    // Samples are the running byte count. Once there are more than Window, the oldest is dropped
    // before a push, so at most Window+1 remain. The speed is their rise per tick: samples 0, 1000
    // and 3000 give (3000 - 0) / 2 = 1500.
    if (int(m_samples.size()) > Window) m_samples.pop_front();
    m_samples.push_back(bytes);
    if (m_samples.size() > 1) {
        const double perTick =
            double(m_samples.back() - m_samples.front()) / double(m_samples.size() - 1);
        m_speed = qint64(std::nearbyint(perTick));
    } else {
        m_speed = 0;
    }
}

// ---------------------------------------------------------------------------------------------

TTcpSrvClient::TTcpSrvClient() {
    // Single shot: ClientConnect, Refuse and ClientDataAvailable start it again whenever they want
    // another wait.
    m_idleTimer.setSingleShot(true);
}

TTcpSrvClient::~TTcpSrvClient() {
    // Whoever disposes of a connection takes it out of the server's lists first; this is the
    // last line of defence against a list holding a dangling entry.
    if (m_owner) m_owner->Forget(this);
}

// Each call compares the file position with the one seen at the previous call and stores the new
// one. No open file counts as -2, and ClientConnect starts the baseline at -1, which no position
// equals, so the first call never reports a stall.
bool TTcpSrvClient::IsStalled() {
    const qint64 position = m_fileStream && m_fileStream->isOpen() ? m_fileStream->pos() : -2;
    const bool stalled = position == m_lastPosition;
    m_lastPosition = position;
    return stalled;
}

// Runs on the client's one-second timer and fills in the nick once the lookup knows it. The speed
// per tick is divided by the interval in seconds, so 1500 bytes per tick at 1000 ms is shown as
// "1.46 kb/s".
void TTcpSrvClient::OnUpdateUploadTimer() {
    Guarded("TTcpSrvClient.OnUpdateUploadTimer", [&] {
        if (!m_owner || !m_listItem) return;
        TTransferListModel* model = m_owner->Model();
        if (!model->HasRow(m_listItem)) return;
        if (model->Cell(m_listItem, TTcpServer::ColUser) == "Unknown")
            model->SetCell(m_listItem, TTcpServer::ColUser, m_owner->Nick(m_peerAddr));
        if (m_speed) m_speed->AddSample(m_bytesDone);
        model->SetCell(m_listItem, TTcpServer::ColPercent, PercentText(m_bytesDone, m_fileSize));
        const double interval = m_updateTimer ? m_updateTimer->interval() / 1000.0 : 1.0;
        model->SetCell(m_listItem, TTcpServer::ColRate,
                       RateText(m_speed && interval > 0 ? double(m_speed->Speed()) / interval : 0));
        model->SetCell(m_listItem, TTcpServer::ColBytesDone, QString::number(m_bytesDone));
    });
}

// ---------------------------------------------------------------------------------------------

void TTcpSrvClientList::Add(TTcpSrvClient* client) {
    if (client && !m_items.contains(client)) m_items.append(client);
}

void TTcpSrvClientList::Remove(TTcpSrvClient* client) {
    m_items.removeAll(client);
}

int TTcpSrvClientList::CountSameClient(const QString& address) const {
    int n = 0;
    for (const TTcpSrvClient* c : m_items)
        if (c->PeerAddr() == address) ++n;
    return n;
}

// Each entry is asked IsStalled once per pass, which also moves its baseline. A stalled entry is
// taken out before onStalled runs, so the callback sees it absent from the list.
void TTcpSrvClientList::CheckStalled(const std::function<void(TTcpSrvClient*)>& onStalled) {
    int i = 0;
    while (i < m_items.size()) {
        TTcpSrvClient* c = m_items[i];
        if (c->IsStalled()) {
            m_items.removeAt(i); // the next entry moves into this index
            if (onStalled) onStalled(c);
        } else {
            ++i;
        }
    }
}

// ---------------------------------------------------------------------------------------------

TTcpServer::TTcpServer(QObject* parent) : QObject(parent) {
    m_model = new TUploadListModel(
        {"User", "%", "Transfer Rate", "Size", "Bytes Done", "File Name"}, this);
    m_model->SetRightAligned({ColPercent, ColSize, ColBytesDone});
    m_model->SetToolTipColumns({ColFileName});
    m_model->SetNumericColumns({ColPercent, ColRate, ColSize, ColBytesDone});
}

// The listener is stopped first so no client joins during teardown. A copy is walked because
// Dispose removes entries from m_clients, and entries already nulled are skipped.
TTcpServer::~TTcpServer() {
    Stop();
    const auto clients = m_clients;
    for (const QPointer<TTcpSrvClient>& c : clients)
        if (c) Dispose(c);
}

// Any earlier listener is stopped first, so Start also restarts. The banners are empty, so a
// client hears nothing before its request. SetClientClass makes each connection a TTcpSrvClient,
// which the handlers' casts rely on. Any exception is logged and returns false.
bool TTcpServer::Start(const QString& port, const QString& fileListName, const QString& addr) {
    try {
        Stop();
        m_fileListName = fileListName;
        m_listen = new TWSocketServer(this);
        m_listen->SetProto("tcp");
        m_listen->SetAddr(addr);
        m_listen->SetPort(port);
        m_listen->SetBanner(QByteArray());
        m_listen->SetBannerToBusy(QByteArray());
        m_listen->SetMaxClients(0);
        m_listen->SetClientClass<TTcpSrvClient>();
        connect(m_listen, &TWSocketServer::OnClientConnect, this,
                [this](TWSocketServer*, TWSocketClient* c, int) { ClientConnect(c); });
        connect(m_listen, &TWSocketServer::OnClientDisconnect, this,
                [this](TWSocketServer*, TWSocketClient* c, int) {
                    if (auto* client = qobject_cast<TTcpSrvClient*>(c)) ClientDisconnect(client);
                });
        // The listening socket keeps listening whatever a handler raised.
        connect(m_listen, &TWSocketServer::OnBgException, this,
                [](TWSocketServer*, const std::exception&, bool& canClose) { canClose = false; });
        m_listen->Listen();
        return true;
    } catch (...) {
        LogError("TTcpServer.Start");
        return false;
    }
}

// The listener is closed and deleted through the event loop; m_listen is cleared so BoundPort and
// a second Stop find none.
void TTcpServer::Stop() {
    if (!m_listen) return;
    m_listen->Close();
    m_listen->deleteLater();
    m_listen = nullptr;
}

QString TTcpServer::BoundPort() const {
    return m_listen ? m_listen->BoundPort() : QString();
}

int TTcpServer::ConnectionCount() const {
    int n = 0;
    for (const auto& c : m_clients)
        if (c) ++n;
    return n;
}

// With no lookup set, every address reads "Unknown", the text other methods treat as a nick not
// yet known.
QString TTcpServer::Nick(const QString& address) const {
    return m_nickByIP ? m_nickByIP(address) : QStringLiteral("Unknown");
}

// When a receiver is connected to PostUploadDone, the signal is emitted instead. Otherwise
// WMUploadDone is queued, so handed-over clients are deleted after the current event handler
// returns rather than inside it.
void TTcpServer::Post() {
    if (isSignalConnected(QMetaMethod::fromSignal(&TTcpServer::PostUploadDone)))
        emit PostUploadDone();
    else
        QMetaObject::invokeMethod(this, &TTcpServer::WMUploadDone, Qt::QueuedConnection);
}

void TTcpServer::ClientConnect(TWSocketClient* socket) {
    auto* client = qobject_cast<TTcpSrvClient*>(socket);
    if (!client) return;
    client->m_owner = this;
    client->m_peerAddr = client->TWSocket::PeerAddr();
    client->m_lastPosition = -1;
    m_clients.removeAll(nullptr);

    // One address may not pile up connections that hold a socket without moving data.
    int idle = 0;
    // Connections from this address count as idle when they are neither sending nor finished:
    // waiting, refused or closing.
    for (const auto& c : m_clients)
        if (c && c->m_peerAddr == client->m_peerAddr && c->m_state != TTcpSrvClient::Sending &&
            c->m_state != TTcpSrvClient::Finished)
            ++idle;
    // The newcomer is listed before the check, so even a rejected one is disposed of through
    // HandOver. With a cap of 3 and three idle connections, a fourth is closed at once.
    m_clients.append(client);
    if (idle >= m_maxIdlePerAddress) {
        client->m_state = TTcpSrvClient::Closing;
        client->Close();
        HandOver(client, nullptr);
        return;
    }

    client->SetLineEnd(QByteArray(1, LineEnd));
    client->SetLineLimit(MaxRequestLine + 1);
    client->SetLineEdit(false);
    client->SetLineMode(true);
    connect(client, &TWSocket::OnDataAvailable, this,
            [this, client](TWSocket*, int) { ClientDataAvailable(client); });
    connect(client, &TWSocket::OnDataSent, this,
            [this, client](TWSocket*, int) { ClientDataSent(client); });
    // Unlike the listener, a connection whose handler raised is closed.
    connect(client, &TWSocket::OnBgException, this,
            [](TWSocket*, const std::exception&, bool& canClose) { canClose = true; });
    // A connection that sends no request within m_idleTimeoutMs is closed by IdleTimeout.
    client->m_idleTimer.setInterval(m_idleTimeoutMs);
    connect(&client->m_idleTimer, &QTimer::timeout, this, [this, client] { IdleTimeout(client); });
    client->m_idleTimer.start();
}

void TTcpServer::ClientDataAvailable(TTcpSrvClient* client) {
    if (!client->LineMode()) {
        // Nothing is expected once the data flows; what arrives is dropped, not hoarded.
        client->ReceiveStr();
        return;
    }
    const QByteArray line = StripLineEnds(client->ReceiveStr());
    // Each line from a refused peer restarts its idle timer, so the connection stays until the
    // peer has been quiet for the timeout.
    if (client->m_state == TTcpSrvClient::Refused) client->m_idleTimer.start();
    // One request per connection: lines after the one that was judged are not looked at.
    if (client->m_state != TTcpSrvClient::Waiting || line.isEmpty()) return;
    client->m_request = line;
    ProcessData(client);
}

// The Refused state keeps ProcessData from judging later lines; the idle timer then closes the
// connection unless the peer closes first.
void TTcpServer::Refuse(TTcpSrvClient* client) {
    client->m_state = TTcpSrvClient::Refused;
    client->Send(Refusal());
    client->m_idleTimer.start();
}

// An empty request leaves the connection Waiting for another line, and an unknown one is closed
// after pending output. The file list comes from m_fileListName at offset 0, with no row and no
// count among active uploads. A song is resolved in the shared folder, then checked against blocks
// and the per-peer cap.
void TTcpServer::ProcessData(TTcpSrvClient* client) {
    const Request req = ParseRequest(client->m_request);
    QString path;
    switch (req.Kind) {
    case RequestKind::Empty:
        return;
    case RequestKind::Other:
        client->m_state = TTcpSrvClient::Closing;
        client->m_idleTimer.stop();
        client->CloseDelayed();
        return;
    case RequestKind::FileList:
        client->m_isSong = false;
        path = m_fileListName;
        break;
    case RequestKind::Song:
        client->m_isSong = true;
        path = ResolveSharedSong(req.Path, SharedFolder());
        // A path that names no shared song gets no row: a stranger could fill the list.
        if (path.isEmpty()) {
            Refuse(client);
            return;
        }
        client->m_requestedPath = req.Path;
        if (IsBlocked(client->m_peerAddr, req.Path)) {
            RefuseListed(client, QStringLiteral("Refused: stopped by you"));
            return;
        }
        // With a cap of 2 and two songs already going to this address, a third request gets a
        // listed refusal.
        if (m_activeUploads.CountSameClient(client->m_peerAddr) >= m_maxUploadsPerPeer) {
            RefuseListed(client, QStringLiteral("Refused: %1 uploads to this user already")
                                     .arg(m_maxUploadsPerPeer));
            return;
        }
        break;
    }
    const qint64 offset = client->m_isSong ? req.Offset : 0;
    client->m_requestedPath = req.Path;

    bool accepted = false;
    try {
        // A song counts as active before its file is opened; the failure path below takes it out
        // again.
        if (client->m_isSong) m_activeUploads.Add(client);
        auto file = std::make_unique<QFile>(path);
        if (!path.isEmpty() && file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            const qint64 size = file->size();
            // A file the 32-bit size field cannot announce is not served at all.
            const QByteArray answer = Acceptance(size, m_maxUploadsPerPeer);
            // An offset past the end starts at the end: offset 5000 on a 4000-byte file seeks to
            // 4000, and the first Pump ends the upload as done.
            if (!answer.isEmpty() && file->seek(qMin(offset, size))) {
                client->m_fileStream = std::move(file);
                client->m_fileSize = size;
                client->m_bytesDone = offset;
                if (client->m_isSong) CreateRow(client, offset);
                client->m_state = TTcpSrvClient::Sending;
                client->m_idleTimer.stop();
                accepted = client->Send(answer) >= 0;
            }
        }
    } catch (...) {
        LogError("TTcpServer.ProcessData(");
        accepted = false;
    }
    if (accepted) {
        if (client->m_isSong)
            emit UploadChanged("sending", Nick(client->m_peerAddr),
                               DisplayPath(client->m_requestedPath), client->m_bytesDone,
                               client->m_fileSize);
        return;
    }
    // Nothing of the failed attempt stays behind: the sweep must never look at a file that is
    // not open.
    m_activeUploads.Remove(client);
    if (client->m_updateTimer) client->m_updateTimer->stop();
    m_model->RemoveRowById(client->m_listItem);
    m_rows.remove(client->m_listItem);
    client->m_listItem = 0;
    client->m_fileStream.reset();
    Refuse(client);
}

// Refuses the request and shows the refusal as an ended row, with the reason in the rate column
// and the size read from the shared file.
void TTcpServer::RefuseListed(TTcpSrvClient* client, const QString& why) {
    Refuse(client);
    // A peer that asks again and again (its queue retries) keeps one row, not one per try.
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        if (it->State == "refused" && it->PeerAddr == client->m_peerAddr &&
            it->WirePath == client->m_requestedPath && m_model->HasRow(it.key())) {
            m_model->SetCell(it.key(), ColRate, why);
            return;
        }
    }
    const qint64 size =
        QFileInfo(ResolveSharedSong(client->m_requestedPath, SharedFolder())).size();
    const quint64 id =
        m_model->AddRow({Nick(client->m_peerAddr), PercentText(0, size), why, QString::number(size),
                         "0", DisplayPath(client->m_requestedPath)});
    m_model->SetEnded(id);
    m_rows.insert(id, {"refused", client->m_peerAddr, client->m_requestedPath, nullptr});
    TrimEnded();
    emit UploadChanged("refused", Nick(client->m_peerAddr), DisplayPath(client->m_requestedPath), 0,
                       size);
}

bool TTcpServer::IsBlocked(const QString& address, const QByteArray& wirePath) const {
    // Stopped while the nick was unknown, the address stands for it.
    return m_blocked.contains({Nick(address), wirePath}) || m_blocked.contains({address, wirePath});
}

// Ten samples at the timer's 1000 ms make the shown rate an average over up to ten seconds. The
// row starts at the offset, so a resumed upload shows what the peer already has.
void TTcpServer::CreateRow(TTcpSrvClient* client, qint64 offset) {
    client->m_bytesDone = offset;
    client->m_speed = std::make_unique<TTransferSpeed>(10);
    // The notice of an earlier refusal gives way to the upload itself.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->State == "refused" && it->PeerAddr == client->m_peerAddr &&
            it->WirePath == client->m_requestedPath) {
            m_model->RemoveRowById(it.key());
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    client->m_listItem =
        m_model->AddRow({Nick(client->m_peerAddr), PercentText(offset, client->m_fileSize),
                         "0.0 kb/s", QString::number(client->m_fileSize), QString::number(offset),
                         DisplayPath(client->m_requestedPath)});
    m_rows.insert(client->m_listItem,
                  {"sending", client->m_peerAddr, client->m_requestedPath, client});
    client->m_updateTimer = new QTimer(client);
    client->m_updateTimer->setInterval(1000);
    connect(client->m_updateTimer, &QTimer::timeout, client, &TTcpSrvClient::OnUpdateUploadTimer);
    client->m_updateTimer->start();
}

// Each completed send pumps the next block, so send completions pace the upload. The first one
// follows the acceptance and turns line mode off; a refused connection is not Sending and is
// ignored.
void TTcpServer::ClientDataSent(TTcpSrvClient* client) {
    if (client->m_state != TTcpSrvClient::Sending) return;
    if (client->LineMode()) client->SetLineMode(false);
    Pump(client);
}

void TTcpServer::Pump(TTcpSrvClient* client) {
    // Woken by the budget after the connection ended: nothing more goes out.
    if (client->m_state != TTcpSrvClient::Sending || client->m_onFinished) return;
    QFile* file = client->m_fileStream.get();
    if (!file) return;
    const qint64 position = file->pos();
    if (position < client->m_fileSize) {
        // One block times m_pumpBlocks (at least one), never more than what remains: with 100
        // bytes left, want is 100.
        qint64 want =
            qMin<qint64>(qint64(BlockSize) * qMax(1, m_pumpBlocks), client->m_fileSize - position);
        if (m_limiter) {
            // The send buffer has drained; with no budget the next block waits for it, and the
            // peer sees a slower stream.
            want = m_limiter->Take(want);
            if (want <= 0) {
                // The client is the waiting context, so a deleted client is never pumped.
                m_limiter->WhenReady(client, [this, client] { Pump(client); });
                return;
            }
        }
        const QByteArray block = file->read(want);
        if (m_limiter && block.size() < want) m_limiter->Refund(want - block.size());
        if (!block.isEmpty()) {
            // Only songs add to the client's bytes and the session totals; file-list bytes do not.
            client->Send(block);
            if (client->m_isSong) {
                client->AddBytes(block.size());
                m_totals.Bytes += block.size();
            }
            return;
        }
        // The file shrank or cannot be read any more: end the upload as sent.
    }
    // Reached at the announced size or on an empty read. The song's row ends as Done, and the
    // hand-over carries no event, so the row is not ended twice.
    file->close();
    client->m_fileStream.reset();
    const bool song = client->m_isSong;
    if (song) EndRow(client, "done", QStringLiteral("Done"));
    client->m_state = TTcpSrvClient::Finished;
    HandOver(client, nullptr);
    if (song) {
        ++m_totals.Files;
        emit UploadChanged("done", Nick(client->m_peerAddr), DisplayPath(client->m_requestedPath),
                           client->m_bytesDone, client->m_fileSize);
        emit TotalsChanged();
    }
}

// The row id is taken out of the client first, so a second EndRow does nothing. Then the final
// counts and the text are written, the row is marked ended and the entry's client is cleared.
void TTcpServer::EndRow(TTcpSrvClient* client, const QString& state, const QString& text) {
    if (client->m_updateTimer) client->m_updateTimer->stop();
    const quint64 id = std::exchange(client->m_listItem, 0);
    if (!id || !m_model->HasRow(id)) return;
    if (m_model->Cell(id, ColUser) == "Unknown")
        m_model->SetCell(id, ColUser, Nick(client->m_peerAddr));
    m_model->SetCell(id, ColPercent, PercentText(client->m_bytesDone, client->m_fileSize));
    m_model->SetCell(id, ColBytesDone, QString::number(client->m_bytesDone));
    m_model->SetCell(id, ColRate, text);
    m_model->SetEnded(id);
    auto it = m_rows.find(id);
    if (it != m_rows.end()) {
        it->State = state;
        it->Client = nullptr;
    }
    TrimEnded();
}

void TTcpServer::TrimEnded() {
    // A session that is never cleared must not grow the list without end: past the cap the
    // oldest ended rows go (ids grow with time).
    QList<quint64> ended;
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it)
        if (!it->Client) ended << it.key();
    // With a cap of 100 and 103 ended rows, the three smallest ids are removed.
    if (ended.size() <= m_maxEndedRows) return;
    std::sort(ended.begin(), ended.end());
    for (qsizetype i = 0; i < ended.size() - m_maxEndedRows; ++i) {
        m_model->RemoveRowById(ended[i]);
        m_rows.remove(ended[i]);
    }
}

// m_onFinished keeps a client from entering m_finishedUploads twice. wasActive is read before the
// removal, so only a song still counted active gets its row ended and reported; a peer closing
// after Done or Stop changes nothing shown.
void TTcpServer::HandOver(TTcpSrvClient* client, const char* event) {
    const bool wasActive = m_activeUploads.Contains(client);
    if (!client->m_onFinished) {
        client->m_onFinished = true;
        m_finishedUploads.append(client);
    }
    m_activeUploads.Remove(client);
    client->m_idleTimer.stop();
    Post();
    // A closed event reads, for example, "Closed by the peer at 42 %".
    if (event && wasActive && client->m_isSong) {
        const QString state = QString::fromLatin1(event);
        EndRow(client, state,
               state == "stalled" ? QStringLiteral("Stalled")
                                  : QStringLiteral("Closed by the peer at ") +
                                        PercentText(client->m_bytesDone, client->m_fileSize));
        emit UploadChanged(state, Nick(client->m_peerAddr), DisplayPath(client->m_requestedPath),
                           client->m_bytesDone, client->m_fileSize);
        emit TotalsChanged();
    }
}

// Stops only a running send that has not been handed over. The nick, or the address while the nick
// is unknown, is blocked for this path, so the peer's retries are refused as stopped by you.
void TTcpServer::Stop(TTcpSrvClient* client) {
    if (!client || client->m_onFinished || client->m_state != TTcpSrvClient::Sending) return;
    const QString nick = Nick(client->m_peerAddr);
    m_blocked.insert({nick == "Unknown" ? client->m_peerAddr : nick, client->m_requestedPath});
    EndRow(client, "stopped", QStringLiteral("Stopped by you"));
    client->m_fileStream.reset();
    client->m_state = TTcpSrvClient::Closing;
    HandOver(client, nullptr);
    client->Close();
    emit UploadChanged("stopped", nick, DisplayPath(client->m_requestedPath), client->m_bytesDone,
                       client->m_fileSize);
    emit TotalsChanged();
}

// A row with no entry gives a default TUploadInfo. A running row reads live counts from its
// client, and an ended one parses its cells.
TTcpServer::TUploadInfo TTcpServer::UploadAt(int row) const {
    TUploadInfo info;
    const quint64 id = m_model->IdAt(row);
    const auto it = m_rows.constFind(id);
    if (!id || it == m_rows.cend()) return info;
    info.Nick = m_model->Cell(id, ColUser);
    info.Path = m_model->Cell(id, ColFileName);
    info.State = it->State;
    if (const TTcpSrvClient* c = it->Client.data()) {
        info.Running = true;
        info.Done = c->m_bytesDone;
        info.Size = c->m_fileSize;
    } else {
        info.Done = m_model->Cell(id, ColBytesDone).toLongLong();
        info.Size = m_model->Cell(id, ColSize).toLongLong();
    }
    return info;
}

bool TTcpServer::StopUpload(int row) {
    const auto it = m_rows.constFind(m_model->IdAt(row));
    if (it == m_rows.cend() || !it->Client) return false;
    Stop(it->Client.data());
    return true;
}

void TTcpServer::StopUploads(const QList<int>& rows) {
    // Rows do not move as uploads stop, but the clients are looked up before any of them is.
    QList<QPointer<TTcpSrvClient>> clients;
    for (int row : rows) {
        const auto it = m_rows.constFind(m_model->IdAt(row));
        if (it != m_rows.cend() && it->Client) clients.append(it->Client);
    }
    for (const auto& c : clients)
        if (c) Stop(c.data());
}

// The path gets slashes to match the file name column as DisplayPath wrote it, and the first
// running row with this nick and path is stopped.
bool TTcpServer::StopUpload(const QString& nick, const QString& path) {
    const QString wanted = QString(path).replace('\\', '/');
    for (int row = 0; row < m_model->Count(); ++row) {
        const TUploadInfo info = UploadAt(row);
        if (info.Running && info.Nick == nick && info.Path == wanted) return StopUpload(row);
    }
    return false;
}

void TTcpServer::ClearFinishedUploads() {
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->Client)
            ++it;
        else
            it = m_rows.erase(it);
    }
    m_model->RemoveEnded();
}

void TTcpServer::SetRateLimiter(TRateLimiter* limiter) {
    m_limiter = limiter;
}

void TTcpServer::ClientDisconnect(TTcpSrvClient* client) {
    HandOver(client, "closed");
}

void TTcpServer::IdleTimeout(TTcpSrvClient* client) {
    if (client->m_state == TTcpSrvClient::Sending || client->m_state == TTcpSrvClient::Finished)
        return;
    client->m_state = TTcpSrvClient::Closing;
    client->Close();
    HandOver(client, nullptr);
}

// A stall is a file position unchanged since the previous call, so how often this runs sets how
// long an upload may stand still.
void TTcpServer::CheckStalled() {
    m_activeUploads.CheckStalled([this](TTcpSrvClient* c) {
        // Taken out of the list already; HandOver reports it as it was.
        m_activeUploads.Add(c);
        HandOver(c, "stalled");
    });
}

// Dispose takes each client out of m_finishedUploads through Forget, so the loop ends.
void TTcpServer::WMUploadDone() {
    try {
        emit UploadCountsChanged(m_uploadsDestroyed, int(m_finishedUploads.size()));
        while (!m_finishedUploads.isEmpty())
            Dispose(m_finishedUploads.first());
        emit UploadCountsChanged(m_uploadsDestroyed, int(m_finishedUploads.size()));
    } catch (...) {
        LogError("TForm1.WMUploadDone");
    }
}

void TTcpServer::Forget(TTcpSrvClient* client) {
    m_finishedUploads.removeAll(client);
    m_activeUploads.Remove(client);
}

// Takes the client out of every list before deleting it. m_owner is cleared first, so the
// destructor does not call Forget again.
void TTcpServer::Dispose(TTcpSrvClient* client) {
    Forget(client);
    m_clients.removeAll(client);
    Guarded("TTcpSrvClient.Destroy", [&] {
        // A row still held here belongs to an upload that ended without a word (the server
        // going down): it stays listed as closed.
        if (client->m_listItem) EndRow(client, "closed", QStringLiteral("Closed"));
        client->m_speed.reset();
        delete client->m_updateTimer;
        client->m_updateTimer = nullptr;
        client->m_fileStream.reset();
        ++m_uploadsDestroyed;
    });
    client->m_owner = nullptr;
    delete client;
}
