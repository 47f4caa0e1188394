// AppCore's part in file transfer: the upload server, the download lists with the resume list,
// and the file lists of browsed users with their two files views.
#include "app/AppCore.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "net/HttpCli.h"
#include "search/SearchResults.h"
#include "search/WebSearch.h"
#include "transfer/GetUserFileList.h"
#include "transfer/ResultDownloads.h"

#include <QDir>

namespace {

TPeerInfo PeerOf(const TOnlineUser& user) {
    return {DecodeFileText(user.Nick), user.IP, user.Port, user.ConnType};
}

} // namespace

void AppCore::CreateTransfers() {
    if (!m_downloads) {
        m_downloads = std::make_unique<TDownloads>();
        connect(m_downloads.get(), &TDownloads::PostDownloadChanged, this,
                &AppCore::PostDownloadChanged);
        // A web row's song goes through the proxy its link check used, as the settings stand.
        connect(m_downloads.get(), &TDownloads::PrepareWebRequest, this, [this](THttpCli& http) {
            const TWebSearchConfig c = m_search->WebConfig();
            http.SetProxy(c.ProxyServer);
            http.SetProxyPort(c.ProxyPort);
            http.SetUsername(c.ProxyName);
            http.SetPassword(c.ProxyPass);
        });
        TOnlineUsers& users = m_directory->OnlineUsers();
        connect(&users, &TOnlineUsers::ResumeUserHook, this, [this](const TOnlineUserPtr& user) {
            if (m_downloads && user) m_downloads->ResumeUser(PeerOf(*user));
        });
        connect(&users, &TOnlineUsers::FileListFetchHook, this, &AppCore::StartFileListFetch);
    }
    m_downloads->Ui = m_ui;
    m_downloads->Settings = m_settings.get();
    m_downloads->MaxSimDownloads = m_maxSimDownloads;
    m_downloads->ResumeList.FileName = DataFolder::FilePath("Resumes.dat");
}

void AppCore::CreateUploadServer() {
    CreateTransfers();
    if (m_uploadServer) return;
    m_uploadServer = std::make_unique<TTcpServer>();
    m_uploadServer->SetNickByIP([this](const QString& address) {
        return DecodeFileText(m_directory->OnlineUsers().GetNickByIP(address));
    });
    connect(m_uploadServer.get(), &TTcpServer::PostUploadDone, this, &AppCore::PostUploadDone);
    m_uploadServer->SetSharedFolderSource([this] { return m_directory->BaseDir(); });
}

void AppCore::SetUploadLimit(int maxUploads) {
    if (m_uploadServer) m_uploadServer->MaxUploadsPerPeer = maxUploads;
}

void AppCore::StartUploadServer() {
    if (!m_uploadServer) return;
    // Failures are logged by the server; the program goes on without serving.
    m_uploadServer->Start(UploadPortText(), DataFolder::FilePath("SharedDB.zip"),
                          QStringLiteral("0.0.0.0"));
}

TTcpDownload* AppCore::Download(const TSearchResult& result, const QString& localFile) {
    CreateTransfers();
    return m_downloads->Download(DownloadSourceOf(result), localFile);
}

void AppCore::DownloadChosenResults(const TSearchResultList& selected) {
    CreateTransfers();
    DownloadResults(*m_downloads, selected);
}

void AppCore::StartFileListFetch(const TOnlineUserPtr& user) {
    if (!user) return;
    const std::weak_ptr<TOnlineUser> weak = user;
    auto* fetch = new TGetUserFileList(
        DecodeFileText(user->Nick), user->Port, user->IP,
        [this, weak](TGetUserFileList*, bool ok, const TSongList& lines, const QString& error) {
            const TOnlineUserPtr u = weak.lock();
            if (!u) return;
            // The record drops its fetch; the fetch disposes of itself after this handler.
            u->FileListFetcher.reset();
            if (!ok) {
                if (!error.isEmpty()) {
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

void AppCore::ClearFilesOfUnlistedUsers() {
    // A files view only shows the list of a user its tab still lists: a favourite removed or a
    // user gone offline takes the files with it (downloads from them could not start anyway).
    if (!m_selectedUserNick.isEmpty() &&
        !m_directory->OnlineUsers().FindByNick(m_selectedUserNick)) {
        m_selectedUserNick.clear();
        m_onlineFilesModel.Clear();
    }
    if (!m_selectedFavoriteNick.isEmpty() &&
        (!m_directory->OnlineUsers().FindByNick(m_selectedFavoriteNick) ||
         !m_directory->Favorites().IsFavorite(m_selectedFavoriteNick))) {
        m_selectedFavoriteNick.clear();
        m_favoriteFilesModel.Clear();
    }
}

void AppCore::SelectUser(const QByteArray& nick, bool favorites) {
    TFilesViewModel& view = FilesModel(favorites);
    view.ResetSortColumn();
    view.SetNotice(QString());
    const TOnlineUserPtr user = m_directory->OnlineUsers().FindByNick(nick);
    if (user) {
        (favorites ? m_selectedFavoriteNick : m_selectedUserNick) = user->Nick;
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
            m_directory->OnlineUsers().FetchFileList(user);
    }
    view.Clear();
}

void AppCore::DownloadFromFileList(bool favorites, int row) {
    try {
        TFilesViewModel& view = FilesModel(favorites);
        if (view.Count() == 0 || row < 0) return;
        const TOnlineUserPtr user = m_directory->OnlineUsers().FindByNick(
            favorites ? m_selectedFavoriteNick : m_selectedUserNick);
        // The view must show this user's list.
        if (!user || user->Files.Count() != view.Count()) return;
        const int at = FindSongLine(user->Files, view.CellAt(row, TFilesViewModel::ColFile));
        if (at < 0) return;
        const TSearchResult result(user, user->Files.Line(at));
        Download(result, QString());
    } catch (...) {
        LogError(favorites ? "FavoritesFIlesListView" : "UsersOnlineFilesListViewDblClick");
    }
}

void AppCore::DownloadSelectedFiles(bool favorites, const QList<int>& rows) {
    try {
        if (rows.isEmpty()) return;
        if (rows.size() == 1) return DownloadFromFileList(favorites, rows.first());
        if (!m_ui) return;
        QString folder = m_ui->AskFolder(QStringLiteral("Select a folder"),
                                         m_settings->ReadString("Options", "SaveDir", QString()));
        if (folder.isEmpty()) return;
        const TOnlineUserPtr user = m_directory->OnlineUsers().FindByNick(
            favorites ? m_selectedFavoriteNick : m_selectedUserNick);
        if (!user) return;
        if (!folder.endsWith('/')) folder += '/';
        TFilesViewModel& view = FilesModel(favorites);
        QList<int> ordered = rows;
        std::sort(ordered.begin(), ordered.end());
        for (int row : ordered) {
            const int at = FindSongLine(user->Files, view.CellAt(row, TFilesViewModel::ColFile));
            if (at < 0) continue;
            const TSearchResult result(user, user->Files.Line(at));
            // The name is used as it stands: an existing file of that name is continued.
            Download(result, folder + SafeLocalName(DecodeFileText(result.FileName)));
        }
    } catch (...) {
        LogError(favorites ? "DownloadSelected_ButtonClick" : "Button6Click");
    }
}
