#include "transfer/Downloads.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "base/SettingsRegistry.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "transfer/DownloadCheck.h"
#include "transfer/DownloadTarget.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferProtocol.h"
#include "transfer/WebDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace {

const char* const kConnectionTypeNames[] = {"Don't Know", "14.4k", "28.8k", "56.6k", "ISDN 56k",
                                            "ISDN 128k",  "Cable", "DSL",   "T1",    "T3"};

QString ConnectionTypeName(int code) {
    return code >= 0 && code <= 9 ? QString::fromLatin1(kConnectionTypeNames[code]) : QString();
}

QString FolderOf(const QString& path) {
    const qsizetype cut = path.lastIndexOf('/');
    return cut >= 0 ? path.left(cut + 1) : QString();
}

} // namespace

TDownloadSource SourceFromRemotePath(const TPeerInfo& user, QByteArrayView remotePath,
                                     const QString& size) {
    TDownloadSource s;
    s.User = user;
    const qsizetype cut = remotePath.lastIndexOf('\\');
    s.Path = remotePath.first(cut + 1).toByteArray();
    s.FileName = remotePath.sliced(cut + 1).toByteArray();
    s.Size = size;
    return s;
}

QString SafeLocalName(const QString& remoteName) {
    QString name = remoteName;
    for (QChar& c : name)
        if (c == '/' || c == '\\' || c == QChar(0)) c = '_';
    name = name.trimmed();
    if (name.isEmpty() || name == "." || name == "..") name = QStringLiteral("download.mp3");
    return name;
}

void RandomizeFileName(QString& path) {
    try {
        const QString number = QString::number(QRandomGenerator::global()->bounded(1000));
        // The dot is looked for from the end, not past the second character.
        qsizetype dot = -1;
        for (qsizetype i = path.size() - 1; i >= 1; --i) {
            if (path[i] == '.') {
                dot = i;
                break;
            }
        }
        // A dot inside a folder name is no extension.
        if (dot >= 0 && dot < path.lastIndexOf('/')) dot = -1;
        if (dot >= 0)
            path.insert(dot, number);
        else
            path.insert(path.lastIndexOf('/') + 1, number);
    } catch (...) {
        LogError("RandomizeFileName");
    }
}

// ---------------------------------------------------------------------------------------------

int TDownloadList::CountByAddr(const QString& address) const {
    int n = 0;
    for (const TTcpDownload* d : m_items)
        if (d->PeerAddr() == address) ++n;
    return n;
}

qint64 TDownloadList::MaxForAddr(const QString& address) const {
    for (const TTcpDownload* d : m_items)
        if (d->PeerAddr() == address) return d->PeerLimit();
    return 1;
}

TTcpDownload* TDownloadList::FindByLocalFile(const QString& path) const {
    for (TTcpDownload* d : m_items)
        if (d->LocalFile() == path) return d;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

QList<QByteArray> TResumeList::ReadLines() const {
    QList<QByteArray> lines;
    QFile f(m_fileName);
    if (!f.open(QIODevice::ReadOnly)) return lines;
    const QByteArray all = f.readAll();
    for (QByteArray line : all.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        if (!line.isEmpty()) lines.append(line);
    }
    return lines;
}

namespace {
bool WriteLines(const QString& fileName, const QList<QByteArray>& lines) {
    QSaveFile f(fileName);
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (const QByteArray& line : lines) {
        f.write(line);
        f.write("\r\n");
    }
    return f.commit();
}
} // namespace

QByteArray TResumeList::Line(const QString& nick, const QString& local, const QByteArray& remote,
                             const QString& size) {
    const QByteArray line =
        nick.toUtf8() + '\t' + QFile::encodeName(local) + '\t' + remote + '\t' + size.toUtf8();
    // A field with a line break or TAB of its own would make the file unreadable.
    if (line.count('\t') != 3 || line.contains('\r') || line.contains('\n')) return QByteArray();
    return line;
}

bool TResumeList::WriteAll(const QList<QByteArray>& lines) {
    return WriteLines(m_fileName, lines);
}

bool TResumeList::Add(const QString& nick, const QString& local, const QByteArray& remote,
                      const QString& size) {
    const QByteArray line = Line(nick, local, remote, size);
    if (line.isEmpty()) {
        LogError("TResumeList.Add");
        return false;
    }
    QList<QByteArray> lines = ReadLines();
    lines.append(line);
    if (!WriteLines(m_fileName, lines)) {
        LogError("TResumeList.Add");
        return false;
    }
    return true;
}

QList<QList<QByteArray>> TResumeList::TakeUser(const QString& nick) {
    QList<QList<QByteArray>> taken;
    if (!QFileInfo::exists(m_fileName)) return taken;
    const QByteArray key = nick.toUtf8();
    QList<QByteArray> kept;
    bool changed = false;
    for (const QByteArray& line : ReadLines()) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.value(0) != key) {
            kept.append(line);
            continue;
        }
        changed = true;
        // A line without its four fields cannot be resumed; it goes all the same.
        if (fields.size() >= 4) taken.append(fields);
    }
    if (changed && !WriteLines(m_fileName, kept)) LogError("TResumeList.ResumeUser");
    return taken;
}

// ---------------------------------------------------------------------------------------------

TTcpDownload::TTcpDownload(TDownloads& owner, const TDownloadSource& source,
                           const QString& localFile)
    : TTcpDownload(owner, source, localFile, DownloadTarget::PartFileOf(localFile)) {}

TTcpDownload::TTcpDownload(TDownloads& owner, const TDownloadSource& source,
                           const QString& localFile, const QString& writeFile)
    : TTcpClient(source.User.IP, source.User.Port, &owner), m_owner(owner) {
    m_infoTimer.setInterval(owner.InfoIntervalMs());
    m_stallTimer.setInterval(owner.StallTimeoutMs());
    connect(&m_infoTimer, &QTimer::timeout, this, &TTcpDownload::OnUpdateInfoTimer);
    connect(&m_stallTimer, &QTimer::timeout, this, &TTcpDownload::StallTimeout);
    m_lastPosition = 0;
    m_startTime.start();
    m_source = source;
    m_localFile = localFile;
    m_writeFile = writeFile;
    m_nick = source.User.Nick;
    m_peerAddr = source.User.IP;
    m_remoteDir = source.Path;
    m_remoteName = source.FileName;
    bool ok = false;
    m_size = source.Size.trimmed().toLongLong(&ok);
    if (!ok || m_size < 0) m_size = 0;
    m_listedBitrate = qMax(0, source.Bitrate);
    try {
        // Opened without following a link and refused with a second hard link: a name planted
        // in the folder must not let the bytes land in a file elsewhere.
        const int fd = m_localFile.isEmpty() || m_writeFile.isEmpty()
                           ? -1
                           : DownloadTarget::OpenForAppend(m_writeFile);
        if (fd >= 0) {
            auto file = std::make_unique<QFile>();
            if (file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                           QFileDevice::AutoCloseHandle))
                FileStream = std::move(file);
            else
                ::close(fd);
        }
        if (!Opened()) LogError("HttpClasses/THTTPDownload.Create");
    } catch (...) {
        LogError("HttpClasses/THTTPDownload.Create");
    }
    if (!Opened()) return;
    TTransferListModel* m = owner.Model();
    const quint64 reuse = owner.m_rowForNext;
    if (reuse && m->HasRow(reuse)) {
        m_listItem = reuse;
        m->SetCell(m_listItem, ColFile, m_localFile);
        m->SetCell(m_listItem, ColSpeed, ConnectionTypeName(source.User.ConnType));
        m->SetCell(m_listItem, ColUser, m_nick);
    } else {
        const qint64 have = QFileInfo(m_writeFile).size();
        m_listItem =
            m->AddRow({m_localFile, source.Size, m_size > 0 ? PercentText(have, m_size) : "0 %",
                       ConnectionTypeName(source.User.ConnType), QString(), QString(), m_nick});
    }
}

TTcpDownload::~TTcpDownload() {
    m_infoTimer.stop();
    m_stallTimer.stop();
}

qint64 TTcpDownload::CurrentLength() const {
    if (Opened() && HeaderRead) return LocalLength;
    return QFileInfo(m_writeFile).size();
}

bool TTcpDownload::Running() const {
    return m_owner.ActiveDownloads().Contains(this);
}

TTransferListModel* TTcpDownload::Rows() const {
    return m_owner.Model();
}

void TTcpDownload::PrepareRequest(THttpCli& http) {
    emit m_owner.PrepareWebRequest(http);
}

void TTcpDownload::Report(const QString& state) {
    m_owner.StateChanged(this, state);
}

void TTcpDownload::Queue() {
    // Our own limit, or the peer's limit of downloads at once.
    const bool ours = m_owner.ActiveDownloads().Count() >= m_owner.MaxSimDownloads();
    Rows()->SetCell(m_listItem, ColRate,
                    ours || m_nick.isEmpty() ? QStringLiteral("Waiting for a free download slot")
                                             : "Waiting for " + m_nick + "'s free slot");
    Report("queued");
}

void TTcpDownload::Begin() {
    Rows()->SetCell(m_listItem, ColRate, "Connecting...");
    Rows()->SetCell(m_listItem, ColTimeLeft, QString());
    m_baseLength = m_lastPosition = CurrentLength();
    m_startTime.restart();
    m_infoTimer.start();
    m_stallTimer.start();
    Report("connecting");
    StartTransfer();
}

void TTcpDownload::StartTransfer() {
    Request = TransferProtocol::SongRequest(CurrentLength(), m_remoteDir + m_remoteName);
    // A local file past what the 32-bit offset field can say cannot be continued.
    if (Request.isEmpty()) {
        QTimer::singleShot(0, this, [this] { Abort("The file is too large to continue"); });
        return;
    }
    Connect();
}

void TTcpDownload::CloseTransfer() {
    Socket->Close();
}

void TTcpDownload::HeaderReceived() {
    if (!Accepted) {
        // A refusal: the peer serves nobody more just now (or not this file); asked again later.
        QTimer::singleShot(0, this, [this] { Lost("Waiting for " + m_nick + "'s free slot"); });
        return;
    }
    // The listed size is what was asked for: a peer announcing more would fill the disk. A
    // listing gives exact bytes, so there is no tolerance; a listed 0 says nothing.
    if (m_size > 0 && FileSize > m_size) {
        Accepted = false;
        QTimer::singleShot(0, this, [this] { Abort("Peer announced more than the listed size"); });
        return;
    }
    m_owner.DownloadAccepted(this);
}

void TTcpDownload::Received(qint64) {
    m_owner.m_retries.remove(m_listItem);
    if (m_receiving) return;
    m_receiving = true;
    Report("receiving");
}

void TTcpDownload::Completed() {
    m_owner.DownloadEnded(this);
}

void TTcpDownload::SessionClosed(int error) {
    if (!IsAborted && !Complete && Running()) {
        const qint64 length = CurrentLength();
        QString why;
        Unreached = !HeaderRead;
        if (!HeaderRead)
            why = error != 0 ? QStringLiteral("Could not connect to ") + m_nick
                             : QStringLiteral("Peer closed the connection");
        else
            why = "Peer closed the connection at " +
                  (m_size > 0 ? PercentText(length, m_size) : QString::number(length) + " bytes");
        Lost(why);
    }
    m_owner.ConnectionClosed(this);
}

void TTcpDownload::OnUpdateInfoTimer() {
    TTransferListModel* m = Rows();
    if (!m->HasRow(m_listItem)) return;
    if (!Opened()) m_infoTimer.stop();
    const qint64 length = CurrentLength();
    if (length == 0) return;
    if (length > m_lastPosition) {
        m_stallTimer.start();
        m_lastPosition = length;
    }
    bool ok = false;
    const qint64 total = m->Cell(m_listItem, ColSize).trimmed().toLongLong(&ok);
    const double elapsed = m_startTime.elapsed() / 1000.0;
    if (!ok || total <= 0 || elapsed <= 0) {
        LogError("TTcpDownload.OnUpdateInfoTimer");
        return;
    }
    // Only this connection's bytes: what was on disk before it says nothing of its speed.
    const double perSecond = double(qMax<qint64>(0, length - m_baseLength)) / elapsed;
    m->SetCell(m_listItem, ColPercent, PercentText(length, total));
    m->SetCell(m_listItem, ColRate, RateText(perSecond));
    m->SetCell(m_listItem, ColTimeLeft,
               perSecond > 0
                   ? IntToTimeString(qint64(std::nearbyint(double(total - length) / perSecond)))
                   : QString());
}

void TTcpDownload::StallTimeout() {
    if (IsAborted || Complete) return;
    Lost("No data from " + m_nick + " for " +
         QString::number(qMax(1, (m_owner.StallTimeoutMs() + 999) / 1000)) + " s");
}

void TTcpDownload::Lost(const QString& reason) {
    if (IsAborted || Complete || !Running()) return;
    m_stallTimer.stop();
    IsWaiting = IsResumeLater = IsAborted = true;
    m_endText = reason;
    CloseTransfer();
    m_owner.DownloadEnded(this);
}

void TTcpDownload::Abort(const QString& reason) {
    if (Complete) return;
    IsAborted = true;
    IsWaiting = IsResumeLater = false;
    m_endText = reason;
    m_stallTimer.stop();
    CloseTransfer();
    m_owner.DownloadEnded(this);
}

void TTcpDownload::ResumeLater() {
    IsWaiting = false;
    IsResumeLater = true;
    m_stallTimer.stop();
    IsAborted = true;
    CloseTransfer();
    m_owner.DownloadEnded(this);
}

bool TTcpDownload::FinishFile() {
    const QString target = DownloadTarget::Finish(m_writeFile, m_localFile);
    if (target.isEmpty()) {
        LogError("Downloads/FinishFile");
        return false;
    }
    if (target != m_localFile) {
        m_localFile = target;
        Rows()->SetCell(m_listItem, ColFile, target);
    }
    return true;
}

QString TTcpDownload::Done() {
    TTransferListModel* m = Rows();
    try {
        if (FileStream && FileStream->isOpen()) FileStream->close();
    } catch (...) {
        LogError("Couldn't free FileStream in TTcpDownload.DownloadDone");
    }
    // A file that cannot take its final name is kept as it is, to be continued later.
    if (!IsAborted && !FinishFile()) IsAborted = IsResumeLater = true;
    QString state;
    if (!IsAborted) {
        m->SetCell(m_listItem, ColPercent, "100 %");
        m->SetCell(m_listItem, ColRate, "Done");
        state = "done";
    } else if (IsWaiting) {
        m->SetCell(m_listItem, ColRate, m_endText);
        state = "waiting";
    } else if (IsResumeLater) {
        m->SetCell(m_listItem, ColRate, "Resume Later");
        state = "resumelater";
    } else {
        m->SetCell(m_listItem, ColRate,
                   m_endText.isEmpty() ? QStringLiteral("Aborted") : "Aborted: " + m_endText);
        QFile::remove(m_writeFile);
        state = "aborted";
    }
    m->SetCell(m_listItem, ColTimeLeft, QString());
    m_infoTimer.stop();
    m_stallTimer.stop();
    return state;
}

// ---------------------------------------------------------------------------------------------

TDownloads::TDownloads(QObject* parent) : QObject(parent) {
    m_model = new TTransferListModel(
        {"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]", "User"}, this);
    m_model->SetRightAligned({TTcpDownload::ColSize, TTcpDownload::ColPercent});
    m_model->SetToolTipColumns({TTcpDownload::ColFile});
    m_model->SetNumericColumns({TTcpDownload::ColSize, TTcpDownload::ColPercent,
                                TTcpDownload::ColRate, TTcpDownload::ColTimeLeft});
    m_check = new TDownloadCheck(this);
    connect(m_check, &TDownloadCheck::Checked, this,
            [this](quint64 row, const QString& path, const TDownloadVerdict& verdict) {
                Checked(row, path, verdict);
            });
}

void TDownloads::Checked(quint64 row, const QString& path, const TDownloadVerdict& verdict) {
    try {
        // The row may have gone with a cleared list meanwhile; the console hears of it all the
        // same.
        if (m_model->HasRow(row)) {
            m_model->SetCell(row, TTcpDownload::ColRate, verdict.RowText);
            m_checkFields.insert(row, verdict.Field);
        }
        emit DownloadChanged("done", path, QStringLiteral("100 %"), verdict.RowText, verdict.Field);
    } catch (...) {
        LogError("Downloads/Checked");
    }
}

QString TDownloads::CheckFieldAt(int row) const {
    return m_checkFields.value(m_model->IdAt(row));
}

TDownloads::~TDownloads() {
    // Every row not done or aborted is in Resumes.dat already; the partial files stay beside
    // their targets and are continued at the next start.
    m_closing = true;
    for (TTcpDownload* d : findChildren<TTcpDownload*>(Qt::FindDirectChildrenOnly))
        delete d;
}

void TDownloads::SetResumeFile(const QString& fileName) {
    if (fileName == m_resumeList.FileName()) return;
    m_resumeList.SetFileName(fileName);
    ImportResumes();
}

QString TDownloads::SaveFolder() const {
    return DownloadTarget::SaveFolder(m_settings);
}

void TDownloads::SetState(quint64 row, const QString& state) {
    const QString before = m_states.value(row);
    m_states.insert(row, state);
    // Resumes.dat follows every change of which rows are still to come.
    const auto lasting = [](const QString& s) {
        return !s.isEmpty() && s != QLatin1String("done") && s != QLatin1String("aborted");
    };
    if (lasting(before) != lasting(state) || before.isEmpty()) SaveResumes();
}

void TDownloads::SaveResumes() {
    if (m_resumeList.FileName().isEmpty()) return;
    try {
        QList<QByteArray> lines;
        // Lines of files this run never had a row for stay as they are.
        for (const QByteArray& line : m_resumeList.ReadLines()) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() < 2 || !m_ownLines.contains(QFile::decodeName(f[1]))) lines << line;
        }
        for (int i = 0; i < m_model->Count(); ++i) {
            const quint64 row = m_model->IdAt(i);
            const QString state = m_states.value(row);
            if (state == QLatin1String("done") || state == QLatin1String("aborted")) continue;
            TDownloadSource source;
            QString local;
            if (TTcpDownload* d = RunningAt(row)) {
                source = d->Source();
                local = d->LocalFile();
            } else if (m_kept.contains(row)) {
                source = m_kept[row].Source;
                local = m_kept[row].LocalFile;
            } else {
                continue;
            }
            // A web song's link is no peer: its partial file alone is what is kept.
            if (!source.Url.isEmpty() || source.User.Nick.isEmpty()) continue;
            const QByteArray line = TResumeList::Line(source.User.Nick, local,
                                                      source.Path + source.FileName, source.Size);
            if (!line.isEmpty()) lines << line;
        }
        // Web songs alone never make the file.
        if (lines.isEmpty() && !QFileInfo::exists(m_resumeList.FileName())) return;
        if (!m_resumeList.WriteAll(lines)) LogError("Downloads/SaveResumes");
    } catch (...) {
        LogError("Downloads/SaveResumes");
    }
}

void TDownloads::ImportResumes() {
    bool changed = false;
    try {
        for (const QByteArray& line : m_resumeList.ReadLines()) {
            const QList<QByteArray> f = line.split('\t');
            if (f.size() < 4) continue;
            const QString local = QFile::decodeName(f[1]);
            if (local.isEmpty() || m_ownLines.contains(local) || RowOf(local)) continue;
            TPeerInfo peer;
            peer.Nick = QString::fromUtf8(f[0]);
            TKept kept;
            kept.Source = SourceFromRemotePath(peer, f[2], QString::fromUtf8(f[3]));
            kept.LocalFile = local;
            m_ownLines.insert(local);
            bool ok = false;
            const qint64 size = kept.Source.Size.toLongLong(&ok);
            QFileInfo part(DownloadTarget::PartFileOf(local));
            const qint64 have = part.exists() ? part.size() : QFileInfo(local).size();
            // An older version left finished songs on the list: one whole under its name is
            // done, and is neither asked for again nor hidden as a partial file.
            const bool whole = !part.exists() && ok && size > 0 && have >= size;
            const quint64 row = m_model->AddRow(
                {local, kept.Source.Size,
                 whole ? QStringLiteral("100 %")
                       : (ok && size > 0 ? PercentText(have, size) : QStringLiteral("0 %")),
                 QString(), whole ? "Done" : "Resume Later", QString(), peer.Nick});
            if (whole) {
                m_states.insert(row, "done");
                changed = true;
                continue;
            }
            m_kept.insert(row, kept);
            m_states.insert(row, "resumelater");
        }
    } catch (...) {
        LogError("Downloads/ImportResumes");
    }
    if (changed) SaveResumes();
}

quint64 TDownloads::RowOf(const QString& localFile) const {
    for (int i = 0; i < m_model->Count(); ++i)
        if (m_model->CellAt(i, TTcpDownload::ColFile) == localFile) return m_model->IdAt(i);
    return 0;
}

quint64 TDownloads::RowOfSource(const TDownloadSource& source) const {
    const auto same = [&](const TDownloadSource& s) {
        if (!source.Url.isEmpty()) return s.Url == source.Url;
        return s.Url.isEmpty() && s.User.Nick == source.User.Nick && s.Path == source.Path &&
               s.FileName == source.FileName;
    };
    for (int i = 0; i < m_model->Count(); ++i) {
        const quint64 row = m_model->IdAt(i);
        const QString state = m_states.value(row);
        // A finished row is history: asking again is a new download.
        if (state == QLatin1String("done") || state == QLatin1String("aborted")) continue;
        if (const TTcpDownload* d = RunningAt(row)) {
            if (same(d->Source())) return row;
        } else if (m_kept.contains(row) && same(m_kept[row].Source)) {
            return row;
        }
    }
    return 0;
}

TTcpDownload* TDownloads::RunningAt(quint64 row) const {
    for (const TDownloadList* list : {&m_active, &m_queued})
        for (int i = 0; i < list->Count(); ++i)
            if (list->Item(i)->ListItem() == row) return list->Item(i);
    for (TTcpDownload* d : m_finished)
        if (d->ListItem() == row) return d;
    return nullptr;
}

void TDownloads::Start(TTcpDownload* d) {
    if (m_active.Count() >= m_maxSimDownloads ||
        m_active.CountByAddr(d->PeerAddr()) >= m_active.MaxForAddr(d->PeerAddr())) {
        if (!m_queued.Contains(d)) m_queued.Add(d);
        d->Queue();
        return;
    }
    m_active.Add(d);
    d->Begin();
}

void TDownloads::DownloadAccepted(TTcpDownload*) {
    // The peer's own limit came with its answer: downloads queued for it may start.
    Post();
}

void TDownloads::ConnectionClosed(TTcpDownload*) {
    Post();
}

void TDownloads::DownloadEnded(TTcpDownload* d) {
    if (!m_finished.contains(d)) m_finished.append(d);
    m_active.Remove(d);
    m_queued.Remove(d);
    Post();
}

void TDownloads::StateChanged(TTcpDownload* d, const QString& state) {
    SetState(d->ListItem(), state);
    emit DownloadChanged(state, d->LocalFile(),
                         m_model->Cell(d->ListItem(), TTcpDownload::ColPercent),
                         m_model->Cell(d->ListItem(), TTcpDownload::ColRate), QString());
}

void TDownloads::Finish(TTcpDownload* d) {
    const QString state = d->Done();
    const quint64 row = d->ListItem();
    if (state == QLatin1String("waiting") || state == QLatin1String("resumelater")) {
        TKept kept;
        kept.Source = d->Source();
        kept.LocalFile = d->LocalFile();
        kept.Unreached = d->Unreached;
        m_kept.insert(row, kept);
        if (state == QLatin1String("waiting")) ScheduleRetry(row);
    } else {
        m_kept.remove(row);
        m_retries.remove(row);
    }
    // A completed song reads "Done" at once and is checked on the side: the verdict refines the
    // row, and the "done" event waits for it so that it can tell it. The queue moves on at once.
    bool checking = false;
    if (state == QLatin1String("done") && m_checkCompleted) {
        try {
            SetState(row, state);
            m_check->Check(row, d->LocalFile(), d->ListedBitrate());
            checking = true;
        } catch (...) {
            LogError("Downloads/Check"); // no worker to be had: the song is simply done
        }
    }
    if (!checking) StateChanged(d, state);
}

qint64 TDownloads::RetryWaitMs(int baseMs, int tries) {
    // 1, 2, 4 ... times the first wait, at most MaxRetryFactor times it.
    const qint64 factor = qMin<qint64>(qint64(1) << qBound(0, tries, 20), MaxRetryFactor);
    return qMin<qint64>(qint64(qMax(1, baseMs)) * factor, 24 * 3600 * 1000);
}

void TDownloads::ScheduleRetry(quint64 row) {
    const int tries = m_retries.value(row);
    m_retries.insert(row, tries + 1);
    const qint64 wait = RetryWaitMs(m_retryBaseMs, tries);
    const quint64 tag = ++m_nextRetryTag;
    m_kept[row].RetryTag = tag;
    const QString text = m_model->Cell(row, TTcpDownload::ColRate);
    m_model->SetCell(row, TTcpDownload::ColRate,
                     text + ", retry in " + IntToTimeString((wait + 999) / 1000));
    QTimer::singleShot(int(wait), this, [this, row, tag] {
        // Started by hand, removed or kept for later meanwhile: this retry is no longer wanted.
        if (!m_kept.contains(row) || m_kept[row].RetryTag != tag) return;
        if (m_states.value(row) != QLatin1String("waiting")) return;
        StartKept(row);
    });
}

void TDownloads::Post() {
    if (m_closing) return;
    if (isSignalConnected(QMetaMethod::fromSignal(&TDownloads::PostDownloadChanged)))
        emit PostDownloadChanged();
    else
        QMetaObject::invokeMethod(this, &TDownloads::WMDownloadChanged, Qt::QueuedConnection);
}

QString TDownloads::TargetIn(const QString& folder, const TDownloadSource& source) const {
    if (const quint64 row = RowOfSource(source)) return m_model->Cell(row, TTcpDownload::ColFile);
    return FindUniqueFileName(folder, DecodeFileText(source.FileName));
}

TTcpDownload* TDownloads::Download(const TDownloadSource& source, const QString& localFileIn) {
    m_lastError.clear();
    try {
        // The same song of the same peer is one row: asking again joins it.
        if (const quint64 row = RowOfSource(source)) {
            if (TTcpDownload* d = RunningAt(row)) return d;
            if (StartKept(row)) return RunningAt(row);
        }
        QString localFile = localFileIn;
        const bool web = !source.Url.isEmpty();
        // The save dialog shows the folder and asks before an existing file is chosen: there a
        // partly downloaded file picked on purpose is continued.
        bool picked = false;
        if (localFile.isEmpty()) {
            const QString proposed = DownloadTarget::LocalNameOf(DecodeFileText(source.FileName));
            if (!web && proposed.isEmpty()) {
                m_lastError = QStringLiteral("not a song file: ") + DecodeFileText(source.FileName);
                return nullptr;
            }
            // The proposal is a free name (or the file of the row already listed for the song),
            // so that taking it as it stands never lands on another file.
            const QString free = TargetIn(SaveFolder(), source);
            if (!m_ui) {
                localFile = free;
            } else {
                QString start = m_settings ? m_settings->ReadString(Setting::SaveDir.Section,
                                                                    Setting::SaveDir.Key, QString())
                                           : QString();
                if (start.isEmpty()) start = SaveFolder();
                for (;;) {
                    // Qt's filter form: with a "|pattern" tail the dialog would hide every MP3,
                    // and a partly downloaded file could not be picked to continue it.
                    const QString name =
                        !free.isEmpty() && QFileInfo(free).absolutePath() ==
                                               QFileInfo(start + '/').absolutePath()
                            ? QFileInfo(free).fileName()
                        : proposed.isEmpty() ? SafeLocalName(DecodeFileText(source.FileName))
                                             : proposed;
                    const QString answer = m_ui->AskSaveFile(QStringLiteral("Save As"), start, name,
                                                             QStringLiteral("MP3 Files (*.mp3)"));
                    if (answer.isEmpty()) return nullptr;
                    picked = true;
                    // A folder that cannot take the song is said now, and the dialog comes back
                    // where it was (not in that folder: listing one like /proc can block the
                    // dialog); a front end that gives the same answer again cannot choose another.
                    const QString folderProblem =
                        DownloadTarget::FolderProblem(QFileInfo(answer).absolutePath());
                    const QString problem =
                        FileInUse(answer)
                            ? "The file " + answer + " is in use. Please choose another file name."
                        : folderProblem.isEmpty()
                            ? QString()
                            : "The song cannot be saved there (" + folderProblem +
                                  "). Please choose another folder.";
                    if (problem.isEmpty()) {
                        localFile = answer;
                        break;
                    }
                    m_ui->ShowMessage(problem);
                    if (answer == localFile) {
                        m_lastError = folderProblem.isEmpty() ? problem : folderProblem;
                        return nullptr;
                    }
                    localFile = answer;
                }
            }
        }
        if (localFile.isEmpty()) {
            m_lastError = QStringLiteral("no free file name");
            return nullptr;
        }
        // Joining the row of the chosen file when it is that song's.
        if (const quint64 row = RowOf(localFile); row && !RunningAt(row) && m_kept.contains(row)) {
            const TKept& k = m_kept[row];
            if (k.Source.Url == source.Url &&
                k.Source.Path + k.Source.FileName == source.Path + source.FileName) {
                if (StartKept(row)) return RunningAt(row);
            }
        }
        const QFileInfo target(localFile);
        if (!target.dir().exists()) {
            m_lastError = "no such folder: " + target.path();
            return nullptr;
        }
        if (target.fileName().toUtf8().size() > DownloadTarget::MaxNameBytes) {
            m_lastError = "file name too long: " + target.fileName();
            return nullptr;
        }
        // Two downloads appending to one file would interleave their bytes.
        const QString part = DownloadTarget::PartFileOf(localFile);
        if (Writing(localFile) || Writing(part) || RowOf(localFile)) {
            if (!RunningAt(RowOf(localFile)) && RowOf(localFile) &&
                !m_kept.contains(RowOf(localFile))) {
                // A finished row of that name: history, the new download takes its place.
                const quint64 old = RowOf(localFile);
                m_states.remove(old);
                m_checkFields.remove(old);
                m_model->RemoveRowById(old);
            } else {
                m_lastError = "already downloading to " + localFile;
                LogError("Downloads/Download");
                return nullptr;
            }
        }
        // The bytes go to the partial file only: a file already under the chosen name is never
        // appended to, and the song takes a free name beside it when whole. A partial file of
        // that name is this client's and is continued.
        if (!DownloadTarget::Writable(part)) {
            m_lastError = "not a plain file: " + part;
            return nullptr;
        }
        // Only a file shorter than the song, picked in the save dialog (which asked whether to
        // replace it), is taken as the beginning of the song: it moves aside while it grows, so
        // that it is never offered half done.
        if (picked && !web && target.exists() && !QFileInfo::exists(part) &&
            DownloadTarget::Writable(localFile)) {
            bool ok = false;
            const qint64 listed = source.Size.trimmed().toLongLong(&ok);
            if (ok && target.size() < listed && !QFile::rename(localFile, part)) {
                m_lastError = "cannot write " + localFile;
                return nullptr;
            }
        }
        TTcpDownload* d = Make(source, localFile, 0);
        if (!d) {
            m_lastError = "cannot write " + localFile;
            return nullptr;
        }
        if (m_settings)
            m_settings->WriteString(Setting::SaveDir.Section, Setting::SaveDir.Key,
                                    FolderOf(localFile));
        return d;
    } catch (...) {
        LogError("Downloads/Download");
        return nullptr;
    }
}

TTcpDownload* TDownloads::Make(const TDownloadSource& source, const QString& localFile,
                               quint64 row) {
    m_rowForNext = row;
    const bool web = !source.Url.isEmpty();
    TTcpDownload* d = web ? new TWebDownload(*this, source, localFile)
                          : new TTcpDownload(*this, source, localFile);
    m_rowForNext = 0;
    if (!d->Opened()) {
        delete d;
        return nullptr;
    }
    m_ownLines.insert(localFile);
    m_kept.remove(d->ListItem());
    Start(d);
    // A new row goes to Resumes.dat at once, whatever comes next.
    if (!m_states.contains(d->ListItem())) SetState(d->ListItem(), "queued");
    return d;
}

bool TDownloads::StartKept(quint64 row) {
    if (!m_kept.contains(row) || RunningAt(row)) return false;
    const TKept kept = m_kept[row];
    // A row from Resumes.dat knows no address before its peer is seen online.
    if (kept.Source.Url.isEmpty() && kept.Source.User.IP.isEmpty()) return false;
    // A partial file an older version left under the final name goes aside while it grows.
    const QString part = DownloadTarget::PartFileOf(kept.LocalFile);
    if (!QFileInfo::exists(part) && QFileInfo::exists(kept.LocalFile) &&
        kept.Source.Url.isEmpty()) {
        if (!DownloadTarget::Writable(kept.LocalFile) || !QFile::rename(kept.LocalFile, part)) {
            LogError("Downloads/StartKept");
            return false;
        }
    }
    return Make(kept.Source, kept.LocalFile, row) != nullptr;
}

void TDownloads::WMDownloadChanged() {
    try {
        while (!m_finished.isEmpty()) {
            TTcpDownload* d = m_finished.takeFirst();
            m_active.Remove(d);
            m_queued.Remove(d);
            Finish(d);
            d->deleteLater();
        }
        int i = 0;
        while (i < m_queued.Count()) {
            if (m_active.Count() >= m_maxSimDownloads) break;
            TTcpDownload* d = m_queued.Item(i);
            if (m_active.CountByAddr(d->PeerAddr()) < m_active.MaxForAddr(d->PeerAddr())) {
                m_queued.RemoveAt(i);
                Start(d);
            } else {
                ++i;
            }
        }
    } catch (...) {
        LogError("TForm1.WMDownloadChanged");
    }
}

void TDownloads::AbortDownload(const QString& localFile, bool resumeLater) {
    try {
        TTcpDownload* d = m_active.FindByLocalFile(localFile);
        if (!d) d = m_queued.FindByLocalFile(localFile);
        if (d) {
            if (resumeLater)
                d->ResumeLater();
            else
                d->Abort();
            return;
        }
        // A row that is not running: kept for later or waiting for a retry.
        const quint64 row = RowOf(localFile);
        if (!row || !m_kept.contains(row)) return;
        const TKept kept = m_kept[row];
        if (resumeLater) {
            m_kept[row].RetryTag = 0;
            m_model->SetCell(row, TTcpDownload::ColRate, "Resume Later");
            SetState(row, "resumelater");
        } else {
            m_kept.remove(row);
            m_retries.remove(row);
            QFile::remove(DownloadTarget::PartFileOf(kept.LocalFile));
            m_model->SetCell(row, TTcpDownload::ColRate, "Aborted");
            m_model->SetCell(row, TTcpDownload::ColTimeLeft, QString());
            SetState(row, "aborted");
        }
        emit DownloadChanged(m_states.value(row), localFile,
                             m_model->Cell(row, TTcpDownload::ColPercent),
                             m_model->Cell(row, TTcpDownload::ColRate), QString());
    } catch (...) {
        LogError("Downloads/LocalFileName");
    }
}

bool TDownloads::ResumeNow(const QString& localFile) {
    bool started = false;
    Guarded("Downloads/ResumeNow", [&] {
        const quint64 row = RowOf(localFile);
        if (!row || RunningAt(row)) return;
        m_retries.remove(row);
        started = StartKept(row);
    });
    return started;
}

bool TDownloads::RemoveDownload(const QString& localFile) {
    bool removed = false;
    Guarded("Downloads/RemoveDownload", [&] {
        const quint64 row = RowOf(localFile);
        if (!row || RunningAt(row)) return;
        m_kept.remove(row);
        m_retries.remove(row);
        m_states.remove(row);
        m_checkFields.remove(row);
        m_model->RemoveRowById(row);
        SaveResumes();
        removed = true;
    });
    return removed;
}

int TDownloads::ClearFinished() {
    int cleared = 0;
    Guarded("Downloads/ClearFinished", [&] {
        QList<quint64> rows;
        for (int i = 0; i < m_model->Count(); ++i) {
            const quint64 row = m_model->IdAt(i);
            const QString state = m_states.value(row);
            if ((state == QLatin1String("done") || state == QLatin1String("aborted")) &&
                !RunningAt(row))
                rows << row;
        }
        for (quint64 row : rows) {
            m_states.remove(row);
            m_checkFields.remove(row);
            m_model->RemoveRowById(row);
        }
        cleared = int(rows.size());
    });
    return cleared;
}

bool TDownloads::FileInUse(const QString& path) const {
    try {
        // A queued download holds its file open as well; a web download's chosen name does not
        // exist before its song is whole.
        if (Writing(path)) return true;
        if (!QFileInfo::exists(path)) return false;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return true;
        return false;
    } catch (...) {
        LogError("Downloads/FileInUse");
        return false;
    }
}

bool TDownloads::Writing(const QString& path) const {
    for (const TDownloadList* list : {&m_active, &m_queued}) {
        if (list->FindByLocalFile(path)) return true;
        for (int i = 0; i < list->Count(); ++i)
            if (list->Item(i)->WriteFile() == path) return true;
    }
    return false;
}

QString TDownloads::FindUniqueFileName(const QString& folder, const QString& name) const {
    try {
        const QString plain = DownloadTarget::LocalNameOf(name);
        if (plain.isEmpty()) return QString();
        // Files of rows not running (kept for later, waiting) are taken as well.
        return DownloadTarget::FreeName(folder, plain, [this](const QString& path) {
            return Writing(path) || RowOf(path) != 0;
        });
    } catch (...) {
        LogError("FindUniqueFileName");
        return QString();
    }
}

void TDownloads::ResumeUser(const TPeerInfo& user) {
    try {
        ImportResumes();
        QList<quint64> rows;
        for (auto it = m_kept.cbegin(); it != m_kept.cend(); ++it) {
            if (!it->Source.Url.isEmpty() || it->Source.User.Nick != user.Nick) continue;
            const QString state = m_states.value(it.key());
            const bool moved = it->Source.User.IP != user.IP || it->Source.User.Port != user.Port;
            if (state == QLatin1String("resumelater") ||
                (state == QLatin1String("waiting") && (it->Unreached || moved)))
                rows << it.key();
        }
        // Oldest rows first, as they were asked for.
        std::sort(rows.begin(), rows.end());
        for (quint64 row : rows) {
            TKept& kept = m_kept[row];
            kept.Source.User = user;
            m_retries.remove(row);
            StartKept(row);
        }
    } catch (...) {
        LogError("TResumeList.ResumeUser");
    }
}

QString TDownloads::LocalFileAt(int row) const {
    return m_model->CellAt(row, TTcpDownload::ColFile);
}

QString TDownloads::StateAt(int row) const {
    return m_states.value(m_model->IdAt(row));
}

QString TDownloads::FolderAt(int row) const {
    const QString file = LocalFileAt(row);
    return file.isEmpty() ? QString() : FolderOf(file);
}

void TDownloads::AbortRows(const QList<int>& rows, bool resumeLater) {
    QStringList files;
    for (int r : rows)
        files << LocalFileAt(r);
    for (const QString& f : files)
        AbortDownload(f, resumeLater);
}

void TDownloads::ResumeRows(const QList<int>& rows) {
    QStringList files;
    for (int r : rows)
        files << LocalFileAt(r);
    for (const QString& f : files)
        ResumeNow(f);
}

void TDownloads::RemoveRows(const QList<int>& rows) {
    QStringList files;
    for (int r : rows)
        files << LocalFileAt(r);
    for (const QString& f : files)
        RemoveDownload(f);
}

void TDownloads::PlayRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    const QString file = LocalFileAt(rows.first());
    if (!file.isEmpty()) ShellOpen(file);
}
