#include "transfer/Downloads.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "transfer/DownloadCheck.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferProtocol.h"
#include "transfer/WebDownload.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cmath>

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

bool TResumeList::Add(const QString& nick, const QString& local, const QByteArray& remote,
                      const QString& size) {
    const QByteArray line =
        nick.toUtf8() + '\t' + QFile::encodeName(local) + '\t' + remote + '\t' + size.toUtf8();
    // A field with a line break or TAB of its own would make the file unreadable.
    if (line.count('\t') != 3 || line.contains('\r') || line.contains('\n')) {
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
    : TTcpDownload(owner, source, localFile, localFile) {}

TTcpDownload::TTcpDownload(TDownloads& owner, const TDownloadSource& source,
                           const QString& localFile, const QString& writeFile)
    : TTcpClient(source.User.IP, source.User.Port, &owner), m_owner(owner) {
    m_infoTimer.setInterval(owner.InfoIntervalMs());
    m_stallTimer.setInterval(owner.StallTimeoutMs());
    connect(&m_infoTimer, &QTimer::timeout, this, &TTcpDownload::OnUpdateInfoTimer);
    connect(&m_stallTimer, &QTimer::timeout, this, &TTcpDownload::StallTimeout);
    m_lastPosition = 0;
    m_startTime.start();
    m_localFile = localFile;
    m_writeFile = writeFile;
    m_nick = source.User.Nick;
    m_peerAddr = source.User.IP;
    m_remoteDir = source.Path;
    m_remoteName = source.FileName;
    bool ok = false;
    m_size = source.Size.trimmed().toLongLong(&ok);
    if (!ok) m_size = 0;
    m_listedBitrate = qMax(0, source.Bitrate);
    try {
        auto file = std::make_unique<QFile>(m_writeFile);
        if (!m_localFile.isEmpty() && !m_writeFile.isEmpty() &&
            file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            FileStream = std::move(file);
        else
            LogError("HttpClasses/THTTPDownload.Create");
    } catch (...) {
        LogError("HttpClasses/THTTPDownload.Create");
    }
    if (!Opened()) return;
    m_listItem = owner.Model()->AddRow(
        {m_localFile, source.Size, "0 %", ConnectionTypeName(source.User.ConnType)});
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
    Rows()->SetCell(m_listItem, ColRate, "Queued...");
    Report("queued");
}

void TTcpDownload::Begin() {
    Rows()->SetCell(m_listItem, ColRate, "Connecting...");
    m_infoTimer.start();
    m_stallTimer.start();
    Report("connecting");
    StartTransfer();
}

void TTcpDownload::StartTransfer() {
    Request = TransferProtocol::SongRequest(CurrentLength(), m_remoteDir + m_remoteName);
    // A local file past what the 32-bit offset field can say cannot be continued; the stall
    // question then ends it like any download that gets nothing.
    if (!Request.isEmpty()) Connect();
}

void TTcpDownload::CloseTransfer() {
    Socket->Close();
}

void TTcpDownload::RecordResume() {
    m_owner.ResumeLaterRequested(m_nick, m_localFile, m_remoteDir + m_remoteName,
                                 QString::number(m_size));
}

void TTcpDownload::HeaderReceived() {
    if (Accepted) m_owner.DownloadAccepted(this);
}

void TTcpDownload::Received(qint64) {
    if (m_receiving) return;
    m_receiving = true;
    Report("receiving");
}

void TTcpDownload::Completed() {
    m_owner.DownloadEnded(this);
}

void TTcpDownload::SessionClosed(int) {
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
    const double perSecond = double(length) / elapsed;
    m->SetCell(m_listItem, ColPercent, PercentText(length, total));
    m->SetCell(m_listItem, ColRate, RateText(perSecond));
    m->SetCell(m_listItem, ColTimeLeft,
               IntToTimeString(qint64(std::nearbyint(double(total - length) / perSecond))));
}

void TTcpDownload::StallTimeout() {
    if (IsAborted || Complete) return;
    m_stallTimer.stop();
    CloseTransfer();
    const QString text =
        "Download aborted. Do you want to resume " + m_localFile + " from " + m_nick + "later?";
    QPointer<TTcpDownload> self(this);
    // Without anyone to ask, the answer that keeps the data.
    UserInterface* ui = m_owner.Ui();
    const bool yes =
        ui ? ui->AskYesNo(QStringLiteral("Orlo's Quaver"), text, UserInterface::Icon::Exclamation)
           : true;
    // The box is modal: meanwhile the download may have been ended or disposed of.
    if (!self || IsAborted || Complete || !Running()) return;
    if (yes) {
        IsResumeLater = true;
        RecordResume();
    }
    IsAborted = true;
    m_owner.DownloadEnded(this);
}

void TTcpDownload::Abort() {
    IsAborted = true;
    m_stallTimer.stop();
    CloseTransfer();
    m_owner.DownloadEnded(this);
}

void TTcpDownload::ResumeLater() {
    IsResumeLater = true;
    m_stallTimer.stop();
    RecordResume();
    IsAborted = true;
    m_owner.DownloadEnded(this);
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
    } else if (IsResumeLater) {
        m->SetCell(m_listItem, ColRate, "Resume Later");
        state = "resumelater";
    } else {
        m->SetCell(m_listItem, ColRate, "Aborted");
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
        {"File", "Size", "%", "Speed", "Transfer Rate", "Time Left [sec]"}, this);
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
    // Quitting adds nothing to Resumes.dat; partial files stay and are continued later.
    for (TTcpDownload* d : findChildren<TTcpDownload*>(Qt::FindDirectChildrenOnly))
        delete d;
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
    emit DownloadChanged(state, d->LocalFile(),
                         m_model->Cell(d->ListItem(), TTcpDownload::ColPercent),
                         m_model->Cell(d->ListItem(), TTcpDownload::ColRate), QString());
}

void TDownloads::ResumeLaterRequested(const QString& nick, const QString& local,
                                      const QByteArray& remote, const QString& size) {
    m_resumeList.Add(nick, local, remote, size);
}

void TDownloads::Finish(TTcpDownload* d) {
    const QString state = d->Done();
    // A completed song reads "Done" at once and is checked on the side: the verdict refines the
    // row, and the "done" event waits for it so that it can tell it. The queue moves on at once.
    bool checking = false;
    if (state == QLatin1String("done") && m_checkCompleted) {
        try {
            m_check->Check(d->ListItem(), d->LocalFile(), d->ListedBitrate());
            checking = true;
        } catch (...) {
            LogError("Downloads/Check"); // no worker to be had: the song is simply done
        }
    }
    if (!checking) StateChanged(d, state);
}

void TDownloads::Post() {
    if (isSignalConnected(QMetaMethod::fromSignal(&TDownloads::PostDownloadChanged)))
        emit PostDownloadChanged();
    else
        QMetaObject::invokeMethod(this, &TDownloads::WMDownloadChanged, Qt::QueuedConnection);
}

TTcpDownload* TDownloads::Download(const TDownloadSource& source, const QString& localFileIn) {
    try {
        QString localFile = localFileIn;
        if (localFile.isEmpty()) {
            if (!m_ui) return nullptr;
            QString start =
                m_settings ? m_settings->ReadString("Options", "SaveDir", QString()) : QString();
            if (start.isEmpty()) start = QDir::homePath() + '/';
            const QString proposed = SafeLocalName(DecodeFileText(source.FileName));
            for (;;) {
                // Qt's filter form: with a "|pattern" tail the dialog would hide every MP3,
                // and a partly downloaded file could not be picked to continue it.
                localFile = m_ui->AskSaveFile(QStringLiteral("Save As"), start, proposed,
                                              QStringLiteral("MP3 Files (*.mp3)"));
                if (localFile.isEmpty()) return nullptr;
                if (!FileInUse(localFile)) break;
                m_ui->ShowMessage("The file " + localFile +
                                  " is in use. Please choose another file name.");
            }
        }
        // Two downloads appending to one file would interleave their bytes.
        const bool web = !source.Url.isEmpty();
        if (Writing(localFile) || (web && Writing(TWebDownload::PartFileOf(localFile)))) {
            LogError("Downloads/Download");
            return nullptr;
        }
        if (m_settings) m_settings->WriteString("Options", "SaveDir", FolderOf(localFile));
        TTcpDownload* d = web ? new TWebDownload(*this, source, localFile)
                              : new TTcpDownload(*this, source, localFile);
        if (!d->Opened()) {
            delete d;
            return nullptr;
        }
        Start(d);
        return d;
    } catch (...) {
        LogError("Downloads/Download");
        return nullptr;
    }
}

void TDownloads::WMDownloadChanged() {
    try {
        while (!m_finished.isEmpty()) {
            TTcpDownload* d = m_finished.takeFirst();
            Finish(d);
            m_active.Remove(d);
            m_queued.Remove(d);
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
        if (!d) return;
        if (resumeLater)
            d->ResumeLater();
        else
            d->Abort();
    } catch (...) {
        LogError("Downloads/LocalFileName");
    }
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
        QString path = folder;
        if (!path.endsWith('/')) path += '/';
        path += SafeLocalName(name);
        if (FileInUse(path)) RandomizeFileName(path);
        return path;
    } catch (...) {
        LogError("FindUniqueFileName");
        return QString();
    }
}

void TDownloads::ResumeUser(const TPeerInfo& user) {
    try {
        for (const QList<QByteArray>& fields : m_resumeList.TakeUser(user.Nick)) {
            const QString local = QFile::decodeName(fields[1]);
            Download(SourceFromRemotePath(user, fields[2], QString::fromUtf8(fields[3])), local);
        }
    } catch (...) {
        LogError("TResumeList.ResumeUser");
    }
}

QString TDownloads::LocalFileAt(int row) const {
    return m_model->CellAt(row, TTcpDownload::ColFile);
}

void TDownloads::AbortRows(const QList<int>& rows, bool resumeLater) {
    QStringList files;
    for (int r : rows)
        files << LocalFileAt(r);
    for (const QString& f : files)
        AbortDownload(f, resumeLater);
}

void TDownloads::PlayRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    const QString file = LocalFileAt(rows.first());
    if (!file.isEmpty()) ShellOpen(file);
}
