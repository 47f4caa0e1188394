/*
 * Builds the transfer parts on demand: the download lists first, then the wishes' downloads over
 * them and the upload server, each handed the limits and rate budgets read from the settings
 * store. Changes to downloads and finished uploads come in as posted calls that run later from the
 * event loop inside guarded handlers, and a one-minute timer sweeps stalled uploads. File lists of
 * browsed users are fetched through the directory's online users, and an arriving list fills only
 * a files view whose selected nick still matches. Download and DownloadChosenResults create the
 * download lists themselves.
 */
#include "transfer/TransferService.h"

#include "transfer/DownloadTarget.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "directory/DirectoryService.h"
#include "transfer/GetUserFileList.h"
#include "transfer/ResultDownloads.h"
#include "transfer/TcpClient.h"
#include "transfer/WishDownloads.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <climits>

namespace {

// The peer the download lists resume by, with the nick turned from its wire bytes into text.
TPeerInfo PeerOf(const TOnlineUser& user) {
    return {DecodeFileText(user.Nick), user.IP, user.Port, user.ConnType};
}

} // namespace

TransferSettings TransferSettings::Load(const TIniFile& ini) {
    TransferSettings s;
    // A stored index of the largest integer must not overflow.
    auto limit = [&ini](const SettingSpec& setting) {
        // The setting holds the dialog's box index, one less than the limit: nothing stored gives
        // the default 2, so the limit is 3. A stored INT_MAX is first capped to INT_MAX - 1, so
        // the sum is INT_MAX.
        return qMin(ini.ReadInteger(setting.Section, setting.Key, 2), INT_MAX - 1) + 1;
    };
    s.MaxSimDownloads = limit(Setting::Downloads);
    s.MaxSimUploads = limit(Setting::Uploads);
    return s;
}

SpeedLimits SpeedLimits::Load(const TIniFile& ini) {
    SpeedLimits s;
    // Clamped to 0..MaxKBps, so a negative stored value reads as no limit and an oversized one as
    // MaxKBps.
    s.DownloadKBps =
        qBound(0, ini.ReadInteger(Setting::DownLimit.Section, Setting::DownLimit.Key, 0), MaxKBps);
    s.UploadKBps =
        qBound(0, ini.ReadInteger(Setting::UpLimit.Section, Setting::UpLimit.Key, 0), MaxKBps);
    return s;
}

TransferService::TransferService(TIniFile& settings, DirectoryService& directory, QObject* parent)
    : QObject(parent), m_settings(&settings), m_directory(directory) {
    // 60000 ms, one sweep a minute, but only once StartTimers has run.
    m_stalledUploadsTimer.setInterval(60000);
    connect(&m_stalledUploadsTimer, &QTimer::timeout, this, &TransferService::CheckStalledUploads);
    // The stored limits are applied to both budgets here, so transfers are held back even if
    // SetSpeedLimits is never called.
    m_speeds = SpeedLimits::Load(settings);
    m_uploadRate.SetLimitKBps(m_speeds.UploadKBps);
    m_downloadRate.SetLimitKBps(m_speeds.DownloadKBps);
    // Every transfer connection reads under the one download budget.
    TTcpClient::SetReadLimiter(&m_downloadRate);
}

TransferService::~TransferService() {
    // The global read limiter is cleared only while it still points at this service's budget. A
    // limiter set by someone else since then is left in place.
    if (TTcpClient::ReadLimiter() == &m_downloadRate) TTcpClient::SetReadLimiter(nullptr);
}

void TransferService::SetUserInterface(UserInterface* ui) {
    m_ui = ui;
    // Download lists created later get the person from CreateDownloads, which passes m_ui on every
    // call.
    if (m_downloads) m_downloads->SetUserInterface(ui);
}

// ---------------------------------------------------------------------------------------------
// Start-up and limits

void TransferService::CreateDownloads() {
    // The signals are connected only on first creation. The person, settings, limit and resume
    // file below are handed over on every call, so calling again refreshes them.
    if (!m_downloads) {
        m_downloads = std::make_unique<TDownloads>();
        connect(m_downloads.get(), &TDownloads::PostDownloadChanged, this,
                &TransferService::PostDownloadChanged);
        connect(m_downloads.get(), &TDownloads::PrepareWebRequest, this,
                &TransferService::PrepareWebRequest);
        TOnlineUsers& users = m_directory.OnlineUsers();
        // A null user, or a user reported before the lists exist, resumes nothing.
        connect(&users, &TOnlineUsers::ResumeUserHook, this, [this](const TOnlineUserPtr& user) {
            if (m_downloads && user) m_downloads->ResumeUser(PeerOf(*user));
        });
        connect(&users, &TOnlineUsers::FileListFetchHook, this,
                &TransferService::StartFileListFetch);
    }
    m_downloads->SetUserInterface(m_ui);
    m_downloads->SetSettings(m_settings);
    m_downloads->SetMaxSimDownloads(m_limits.MaxSimDownloads);
    m_downloads->SetResumeFile(DataFolder::FilePath("Resumes.dat"));
}

TWishDownloader& TransferService::CreateWishDownloads() {
    CreateDownloads();
    // Each call replaces the earlier wish downloads, which the unique_ptr destroys. The shared
    // songs are asked for on each call of the lambda, so a query set later still counts; with no
    // query set it gives null.
    m_wishDownloads = std::make_unique<TWishDownloads>(
        *m_downloads, *m_settings, [this] { return m_sharedSongs ? m_sharedSongs() : nullptr; });
    return *m_wishDownloads;
}

TWishDownloader* TransferService::WishDownloader() const {
    return m_wishDownloads.get();
}

void TransferService::CreateUploadServer() {
    CreateDownloads();
    // A second call only refreshes the download lists and keeps the running server with its
    // settings.
    if (m_uploadServer) return;
    m_uploadServer = std::make_unique<TTcpServer>();
    m_uploadServer->SetMaxUploadsPerPeer(m_limits.MaxSimUploads);
    m_uploadServer->SetRateLimiter(&m_uploadRate);
    m_uploadServer->SetNickByIP([this](const QString& address) {
        return DecodeFileText(m_directory.OnlineUsers().GetNickByIP(address));
    });
    connect(m_uploadServer.get(), &TTcpServer::PostUploadDone, this,
            &TransferService::PostUploadDone);
    // The folder is asked of the directory through this lambda rather than copied, so the server
    // sees BaseDir as it stands when it asks.
    m_uploadServer->SetSharedFolderSource([this] { return m_directory.BaseDir(); });
}

void TransferService::StartUploadServer(int port) {
    // Does nothing unless CreateUploadServer ran first.
    if (!m_uploadServer) return;
    // Failures are logged by the server; the program goes on without serving.
    m_uploadServer->Start(QString::number(port), DataFolder::FilePath("SharedDB.zip"),
                          QStringLiteral("0.0.0.0"));
}

void TransferService::LoadDownloadLimit() {
    // Only the number is kept here; the download lists take it on the next CreateDownloads.
    m_limits.MaxSimDownloads = TransferSettings::Load(*m_settings).MaxSimDownloads;
}

void TransferService::LoadUploadLimit() {
    SetUploadLimit(TransferSettings::Load(*m_settings).MaxSimUploads);
}

void TransferService::SetUploadLimit(int maxUploads) {
    m_limits.MaxSimUploads = maxUploads;
    if (m_uploadServer) m_uploadServer->SetMaxUploadsPerPeer(maxUploads);
}

void TransferService::StoreLimits(const TransferSettings& limits) {
    // Stored as the box index, the inverse of Load: a limit of 3 is written as 2.
    m_settings->WriteInteger(Setting::Downloads.Section, Setting::Downloads.Key,
                             limits.MaxSimDownloads - 1);
    m_settings->WriteInteger(Setting::Uploads.Section, Setting::Uploads.Key,
                             limits.MaxSimUploads - 1);
    SetUploadLimit(limits.MaxSimUploads);
    // Applies at once: a lower limit lets the running downloads finish and holds back the next,
    // a higher one starts those that waited for a slot.
    m_limits.MaxSimDownloads = limits.MaxSimDownloads;
    // The scheduler is posted only when the value really changed, so storing the same limit again
    // starts no step.
    if (m_downloads && m_downloads->MaxSimDownloads() != limits.MaxSimDownloads) {
        m_downloads->SetMaxSimDownloads(limits.MaxSimDownloads);
        m_downloads->Post();
    }
}

void TransferService::SetSpeedLimits(const SpeedLimits& limits) {
    // The values are clamped before they are stored, so the stored values are exactly the ones in
    // force: -5 is stored as 0 (no limit).
    m_speeds.DownloadKBps = qBound(0, limits.DownloadKBps, SpeedLimits::MaxKBps);
    m_speeds.UploadKBps = qBound(0, limits.UploadKBps, SpeedLimits::MaxKBps);
    m_settings->WriteInteger(Setting::DownLimit.Section, Setting::DownLimit.Key,
                             m_speeds.DownloadKBps);
    m_settings->WriteInteger(Setting::UpLimit.Section, Setting::UpLimit.Key, m_speeds.UploadKBps);
    m_downloadRate.SetLimitKBps(m_speeds.DownloadKBps);
    m_uploadRate.SetLimitKBps(m_speeds.UploadKBps);
}

QString TransferService::SaveDir() const {
    return m_settings->ReadString(Setting::SaveDir.Section, Setting::SaveDir.Key, QString());
}

bool TransferService::SetSaveDir(const QString& folder, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Blank or whitespace-only input is refused before any file-system check.
    if (folder.trimmed().isEmpty()) return fail(QStringLiteral("no folder given"));
    if (const QString problem = DownloadTarget::FolderProblem(folder); !problem.isEmpty())
        return fail(problem);
    const QFileInfo info(folder);
    // With /home/x as the current folder, "dl/../music" becomes "/home/x/music/": the path is made
    // absolute, "." and ".." are resolved, and a trailing '/' is added so file names can be
    // appended directly.
    QString stored = QDir::cleanPath(info.absoluteFilePath());
    if (!stored.endsWith('/')) stored += '/';
    m_settings->WriteString(Setting::SaveDir.Section, Setting::SaveDir.Key, stored);
    // Checked straight after the write, so the result reflects this write.
    if (!m_settings->LastWriteOk()) return fail(QStringLiteral("the settings could not be saved"));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Downloads

TTcpDownload* TransferService::Download(const TSearchResult& result, const QString& localFile) {
    CreateDownloads();
    return m_downloads->Download(DownloadSourceOf(result), localFile);
}

void TransferService::DownloadChosenResults(const TSearchResultList& selected) {
    CreateDownloads();
    DownloadResults(*m_downloads, selected);
}

// ---------------------------------------------------------------------------------------------
// Browsed file lists

void TransferService::StartFileListFetch(const TOnlineUserPtr& user) {
    if (!user) return;
    // Only a weak reference is captured, so a fetch does not keep the user record alive, and a
    // list that arrives after the user is gone is dropped.
    const std::weak_ptr<TOnlineUser> weak = user;
    auto* fetch = new TGetUserFileList(
        DecodeFileText(user->Nick), user->Port, user->IP,
        [this, weak](TGetUserFileList*, bool ok, const TSongRecords& lines, const QString& error) {
            const TOnlineUserPtr u = weak.lock();
            if (!u) return;
            // The record drops its fetch; the fetch disposes of itself after this handler.
            u->FileListFetcher.reset();
            if (!ok) {
                // A failure without text records nothing, so the next selection of this user asks
                // again.
                if (!error.isEmpty()) {
                    // A refusal is remembered on the record, so SelectUser shows its text instead
                    // of fetching again.
                    u->FilesRefused = error;
                    if (m_selectedFavoriteNick == u->Nick) m_favoriteFilesModel.SetNotice(error);
                    if (m_selectedUserNick == u->Nick) m_onlineFilesModel.SetNotice(error);
                    emit FilesRefused(u->Nick, error);
                }
                return;
            }
            u->Files = lines;
            emit FilesArrived(u->Nick, int(lines.Count()));
            // Only a view that still shows this user is filled.
            if (m_selectedFavoriteNick == u->Nick) m_favoriteFilesModel.Fill(u->Files);
            if (m_selectedUserNick == u->Nick) m_onlineFilesModel.Fill(u->Files);
        },
        this);
    // The record holds the fetch without owning its lifetime: the fetch ends itself.
    user->FileListFetcher = std::shared_ptr<TGetUserFileList>(fetch, [](TGetUserFileList*) {});
}

void TransferService::ClearFilesOfUnlistedUsers() {
    // A files view only shows the list of a user its tab still lists: a favourite removed or a
    // user gone offline takes the files with it (downloads from them could not start anyway).
    const TOnlineUsers& users = m_directory.OnlineUsers();
    // An empty nick means nothing is selected, so there is nothing to check. The two views are
    // cleared independently.
    if (!m_selectedUserNick.isEmpty() && !users.FindByNick(m_selectedUserNick)) {
        m_selectedUserNick.clear();
        m_onlineFilesModel.Clear();
    }
    // The favourites view also needs the user to still be a favourite, not only online.
    if (!m_selectedFavoriteNick.isEmpty() &&
        (!users.FindByNick(m_selectedFavoriteNick) ||
         !m_directory.Favorites().IsFavorite(m_selectedFavoriteNick))) {
        m_selectedFavoriteNick.clear();
        m_favoriteFilesModel.Clear();
    }
}

void TransferService::SelectUser(const QByteArray& nick, bool favorites) {
    TFilesViewModel& view = FilesModel(favorites);
    // The sort column and the notice are reset first, so every branch below starts from the same
    // view state.
    view.ResetSortColumn();
    view.SetNotice(QString());
    // An unknown nick keeps the previous selected nick and falls through to an empty view.
    const TOnlineUserPtr user = m_directory.OnlineUsers().FindByNick(nick);
    if (user) {
        (favorites ? m_selectedFavoriteNick : m_selectedUserNick) = user->Nick;
        // Known files take priority over a remembered refusal, and a refusal takes priority over a
        // new fetch.
        if (!user->Files.IsEmpty()) {
            view.Fill(user->Files);
            return;
        }
        if (!user->FilesRefused.isEmpty()) {
            view.Clear();
            view.SetNotice(user->FilesRefused);
            return;
        }
        // A favourite is asked whatever its announced song count.
        if ((favorites || user->SongCount > 0) && !user->FileListFetcher)
            m_directory.OnlineUsers().FetchFileList(user);
    }
    view.Clear();
}

void TransferService::DownloadFromFileList(bool favorites, int row) {
    try {
        TFilesViewModel& view = FilesModel(favorites);
        if (view.Count() == 0 || row < 0) return;
        const TOnlineUserPtr user = m_directory.OnlineUsers().FindByNick(
            favorites ? m_selectedFavoriteNick : m_selectedUserNick);
        // The view must show this user's list.
        if (!user || user->Files.Count() != view.Count()) return;
        // The row's file cell is looked up in the user's list rather than taken by row number,
        // since a sorted view orders its rows differently.
        const int at = FindSongLine(user->Files, view.CellAt(row, TFilesViewModel::ColFile));
        if (at < 0) return;
        const TSearchResult result(user, user->Files.Line(at));
        // An empty local file makes Download ask the person for a name.
        Download(result, QString());
    } catch (...) {
        LogError(favorites ? "FavoritesFIlesListView" : "UsersOnlineFilesListViewDblClick");
    }
}

void TransferService::DownloadSelectedFiles(bool favorites, const QList<int>& rows) {
    try {
        if (rows.isEmpty()) return;
        // A single row takes the double-click path, which asks for a file name rather than a
        // folder.
        if (rows.size() == 1) return DownloadFromFileList(favorites, rows.first());
        // With nobody to ask for a folder, a multi-row selection downloads nothing.
        if (!m_ui) return;
        QString folder = m_ui->AskFolder(
            QStringLiteral("Select a folder"),
            m_settings->ReadString(Setting::SaveDir.Section, Setting::SaveDir.Key, QString()));
        if (folder.isEmpty()) return;
        const TOnlineUserPtr user = m_directory.OnlineUsers().FindByNick(
            favorites ? m_selectedFavoriteNick : m_selectedUserNick);
        if (!user) return;
        if (!folder.endsWith('/')) folder += '/';
        TFilesViewModel& view = FilesModel(favorites);
        QList<int> ordered = rows;
        // Sorted, so the downloads are queued in row order whatever order the selection came in.
        std::sort(ordered.begin(), ordered.end());
        for (int row : ordered) {
            const int at = FindSongLine(user->Files, view.CellAt(row, TFilesViewModel::ColFile));
            // A row whose file is no longer in the list is skipped, and the other rows still
            // download.
            if (at < 0) continue;
            const TSearchResult result(user, user->Files.Line(at));
            // A free name, or the file of the row already listed for that song: an existing file
            // of that name is some other file and never appended to.
            const QString local = m_downloads->TargetIn(folder, DownloadSourceOf(result));
            // An empty target means no usable name was found, and that row is skipped.
            if (!local.isEmpty()) Download(result, local);
        }
    } catch (...) {
        LogError(favorites ? "DownloadSelected_ButtonClick" : "Button6Click");
    }
}

// ---------------------------------------------------------------------------------------------
// Window messages and the timer

void TransferService::PostDownloadChanged() {
    // Queued, so a call made from inside a download's own handler runs the scheduler step only
    // after control is back in the event loop.
    QMetaObject::invokeMethod(this, &TransferService::WMDownloadChanged, Qt::QueuedConnection);
}

void TransferService::PostUploadDone() {
    // Queued like PostDownloadChanged, so the server's finished connections are destroyed outside
    // the handler that reported them.
    QMetaObject::invokeMethod(this, &TransferService::WMUploadDone, Qt::QueuedConnection);
}

void TransferService::WMDownloadChanged() {
    // The download scheduler step: destroy finished downloads, start queued ones while fewer than
    // MaxSimDownloads run. Arrives with the download lists.
    Guarded("TForm1.WMDownloadChanged", [&] {
        // Runs nothing while the download lists do not exist yet.
        if (m_downloads) m_downloads->WMDownloadChanged();
    });
}

void TransferService::WMUploadDone() {
    // Destroys the upload server's finished connections. Arrives with the upload server.
    Guarded("TForm1.WMUploadDone", [&] {
        // Does nothing before CreateUploadServer.
        if (m_uploadServer) m_uploadServer->WMUploadDone();
    });
}

void TransferService::CheckStalledUploads() {
    // The upload server's sweep of uploads that stopped moving.
    Guarded(nullptr, [&] {
        if (m_uploadServer) m_uploadServer->CheckStalled();
    });
}
