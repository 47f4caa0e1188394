// The composition root's part of the song database, the directory server login, the users online
// and the favourites.
#include "app/AppCore.h"

#include "app/Language.h"
#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/UserInterface.h"

#include <QDir>
#include <QMetaObject>

#include <algorithm>

#include <exception>

namespace {

const char* const kOptions = "Options";

} // namespace

int AppCore::OnlineUserCount() const {
    return m_onlineUsers.Count();
}

int AppCore::SongCount() const {
    return m_library.SongCount();
}

int AppCore::TotalMB() const {
    return m_library.TotalMB();
}

// ---------------------------------------------------------------------------------------------
// Song database

void AppCore::ConnectLibrary() {
    connect(&m_library, &LibraryService::ScanStarted, this, [this] { emit ScanStarted(); });
    connect(&m_library, &LibraryService::ScanProgress, this,
            [this](qint64 filesSeen) { emit ScanProgress(filesSeen); });
    // The listener answers from the new database from now on; the users it checks stay.
    connect(&m_library, &LibraryService::SongsReplaced, this,
            [this](const TLocalSongs* songs) { SetSearchSources(songs, m_searchUsers); });
    connect(&m_library, &LibraryService::ScanFinished, this, &AppCore::OnScanFinished);
}

void AppCore::ScanSharedFolder() {
    m_library.Scan(QDir::toNativeSeparators(m_baseDir), m_nickName.toUtf8());
}

void AppCore::OnScanFinished(int songCount, int totalMB) {
    TellUnreadableFolders();
    emit ScanFinished(songCount, totalMB);
    // The start-up and the login dialog went on up to the login, which waited for the counts.
    const LoginAfterScan login = m_loginAfterScan;
    const bool ready = m_readyAfterScan;
    m_loginAfterScan = LoginAfterScan::None;
    m_readyAfterScan = false;
    bool completed = true;
    if (login == LoginAfterScan::Dialog)
        Guarded("Login/btnOptionsApplyClick", [&] { StartLogin(true); });
    else if (login == LoginAfterScan::Startup)
        completed = Guarded("FormShow", [&] { StartLogin(false); });
    if (ready && completed && !m_terminating) emit Ready(m_uploadPort, ListeningUdpPort());
}

void AppCore::TellUnreadableFolders() {
    if (!m_library.Songs() || !m_ui) return;
    const TLocalSongs& songs = *m_library.Songs();
    QString folder, text;
    if (!songs.RootError.isEmpty()) {
        folder = songs.SharedFolder;
        text = QStringLiteral("The shared folder %1 could not be read (%2). The songs of its last "
                              "scan stay shared until it can be read again.")
                   .arg(folder, songs.RootError);
    } else if (!songs.UnreadableFolders.isEmpty()) {
        folder = songs.UnreadableFolders.first();
        text = QStringLiteral("%1 folder(s) in the shared folder could not be read, the first "
                              "%2; their songs are not shared. The error log lists each one.")
                   .arg(songs.UnreadableFolderCount)
                   .arg(folder);
    }
    // Once per folder and run: a rescan of the same trouble is not told again.
    if (folder.isEmpty() || m_toldUnreadableFolders.contains(folder)) return;
    m_toldUnreadableFolders.insert(folder);
    m_ui->ShowMessage(text);
}

bool AppCore::Rescan() {
    if (m_baseDir.isEmpty()) return false;
    try {
        ScanSharedFolder();
    } catch (...) {
        LogError("Rescan");
    }
    return true;
}

void AppCore::RescanIfFolderChanged() {
    // BaseDir always ends with a separator, as the database's folder does.
    const QString folder = QDir::toNativeSeparators(m_baseDir);
    if (m_library.Shares(folder)) {
        // Same folder: the songs stay, only the nick of the search answers may have changed.
        m_library.SetUserName(m_nickName.toUtf8());
        return;
    }
    // The songs of the folder no longer shared are not offered while the new one is scanned.
    m_library.Withdraw();
    if (m_ui)
        m_ui->ShowMessage("Quaver will now scan the shared folder for MP3 files and build a "
                          "database. This may take several minutes. Please be patient.");
    m_library.Scan(folder, m_nickName.toUtf8());
}

// ---------------------------------------------------------------------------------------------
// Login and keep-alive

void AppCore::ClearOnlineUsers() {
    m_onlineUsers.Clear();
    // The list of the previous login leaves the screen with it.
    UpdateOnlineUsers();
    Guarded(nullptr, [&] { UpdateFavorites(); });
    ClearFilesOfUnlistedUsers();
}

TLoginValues AppCore::CurrentLoginValues() const {
    TLoginValues v;
    v.ServerAddress = m_serverAddress;
    v.User = m_nickName;
    v.Pass = m_nickNamePwd;
    v.SongCount = SongCount();
    v.SongSize = TotalMB();
    v.Port = UploadPortText();
    v.ConnType = m_connectionType;
    v.SecPass = m_secPass.toLatin1();
    return v;
}

void AppCore::SetKeepAliveInterval(int ms) {
    m_keepAliveOverride = ms;
    if (m_httpLogin) m_httpLogin->SetKeepAliveInterval(KeepAliveInterval());
}

int AppCore::KeepAliveInterval() const {
    if (m_keepAliveOverride > 0) return m_keepAliveOverride;
    const int ms =
        m_settings->ReadInteger(kOptions, "KeepAliveInterval", THTTPLogin::DefaultKeepAliveMs);
    return ms > 0 ? ms : THTTPLogin::DefaultKeepAliveMs;
}

void AppCore::StartLogin(bool fromLoginDialog) {
    if (!m_httpLogin) {
        m_httpLogin = new THTTPLogin(&m_onlineUsers, this);
        m_httpLogin->SetCurrentValuesQuery([this] { return CurrentLoginValues(); });
        connect(m_httpLogin, &THTTPLogin::StatusTextChanged, this,
                [this](int textNumber) { SetStatus(textNumber); });
        connect(m_httpLogin, &THTTPLogin::ReplyApplied, this, &AppCore::OnLoginReplyApplied);
        connect(m_httpLogin, &THTTPLogin::ReplyFailed, this, &AppCore::OnLoginFailed);
    }
    m_httpLogin->SetKeepAliveInterval(KeepAliveInterval());
    if (fromLoginDialog && (m_settings->ReadBool(kOptions, "UseHttpSearch", false) ||
                            m_settings->ReadExactlyTrue(kOptions, "UseProxy"))) {
        m_httpLogin->Login(THTTPLogin::FirewallURL(m_serverAddress));
        return;
    }
    TLoginValues v = CurrentLoginValues();
    // The dialog's request carries the scrambled check word. It announces the real upload
    // port as well: a placeholder would leave this user unreachable until the first keep-alive.
    if (fromLoginDialog) v.SecPass = EnCrypt(v.SecPass);
    m_httpLogin->Login(THTTPLogin::LoginURL(v, false));
}

void AppCore::OnLoginReplyApplied() {
    UpdateOnlineUsers();
    Guarded(nullptr, [&] { UpdateFavorites(); });
    ClearFilesOfUnlistedUsers();
    SetStatus(THTTPLogin::OnlineTextNumber, m_onlineUsers.Count());
    emit OnlineUsersChanged(m_onlineUsers.Count());
}

void AppCore::OnLoginFailed(int error, bool firstOfStreak) {
    const THTTPLogin::Failure why = THTTPLogin::Classify(error);
    // The status line keeps saying what is wrong until a list arrives.
    SetStatus(THTTPLogin::FailureTextNumber(why),
              why == THTTPLogin::Failure::ServerError ? error : -1);
    if (!firstOfStreak) return;
    if (THTTPLogin::IsRefusal(why)) {
        // The directory was emptied: not logged in, nobody to show.
        UpdateOnlineUsers();
        Guarded(nullptr, [&] { UpdateFavorites(); });
        ClearFilesOfUnlistedUsers();
        emit OnlineUsersChanged(m_onlineUsers.Count());
    }
    // Told once per failure streak, and not from inside the HTTP client's event: a modal box
    // there would run the event loop under it.
    QMetaObject::invokeMethod(
        this,
        [this, text = StatusText()] {
            if (m_ui) m_ui->ShowMessage(text);
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Online Users and Favorites lists

void AppCore::UpdateOnlineUsers() {
    Guarded("UpdateOnlineUsers", [&] { m_onlineUsersModel.Rebuild(m_onlineUsers.Users()); });
}

QString AppCore::OnlineUsersTabCaption() const {
    // The rows of a long list are still arriving when the caption is set: count the records.
    return txt(102) + " (" + QString::number(m_onlineUsers.Count()) + ")";
}

void AppCore::UpdateFavorites() {
    m_favoritesModel.Rebuild(TFavorites(*m_settings).Online(m_onlineUsers));
}

bool AppCore::AddUserToFavorites(const QByteArray& nick) {
    return TFavorites(*m_settings).AddUserToFavorites(nick);
}

void AppCore::AddSelectedToFavorites(const QList<int>& selectedRows) {
    QList<int> rows = selectedRows;
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        // Only a user still online is marked.
        const TOnlineUserPtr shown = m_onlineUsersModel.User(row);
        if (!shown) continue;
        if (const TOnlineUserPtr u = m_onlineUsers.FindByNick(shown->Nick))
            AddUserToFavorites(u->Nick);
    }
}

bool AppCore::AddResultUserToFavorites(const TSearchResultList& selected) {
    bool added = false;
    Guarded("AddToFavorites2Click", [&] {
        // The first result that has a user: web rows have none.
        for (const TSearchResultRef& r : selected) {
            if (!r || !r->User) continue;
            added = TFavorites(*m_settings).AddIfOnline(r->User->Nick, m_onlineUsers);
            return;
        }
    });
    return added;
}

void AppCore::RemoveSelectedFavorites(const QList<int>& selectedRows) {
    if (selectedRows.isEmpty()) {
        if (m_ui) m_ui->ShowMessage("You must select a user first!");
        return;
    }
    TFavorites favorites(*m_settings);
    for (int row : selectedRows)
        if (const TOnlineUserPtr u = m_favoritesModel.User(row)) favorites.RemoveFavorite(u->Nick);
    Guarded(nullptr, [&] { UpdateFavorites(); });
    ClearFilesOfUnlistedUsers();
}
