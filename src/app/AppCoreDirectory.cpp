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
    return m_localSongs ? m_localSongs->GetCount() : 0;
}

int AppCore::TotalMB() const {
    return m_localSongs ? m_localSongs->TotalMB : 0;
}

// ---------------------------------------------------------------------------------------------
// Song database

void AppCore::CreateLocalSongs() {
    m_localSongs = std::make_unique<TLocalSongs>(QDir::toNativeSeparators(m_baseDir));
    m_localSongs->UserName = m_nickName.toUtf8();
    m_localSongs->OnProgress = [this](qint64 filesSeen) { emit ScanProgress(filesSeen); };
    SetSearchSources(m_localSongs.get(), &m_onlineUsers);
}

void AppCore::ScanSharedFolder() {
    CreateLocalSongs();
    emit ScanStarted();
    m_localSongs->Scan();
    TellUnreadableFolders();
    emit ScanFinished(SongCount(), TotalMB());
}

void AppCore::TellUnreadableFolders() {
    if (!m_localSongs || !m_ui) return;
    const TLocalSongs& songs = *m_localSongs;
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
    if (m_localSongs && m_localSongs->SharedFolder == QDir::toNativeSeparators(m_baseDir)) {
        // Same folder: the songs stay, only the nick of the search answers may have changed.
        m_localSongs->UserName = m_nickName.toUtf8();
        return;
    }
    SetSearchSources(nullptr, &m_onlineUsers);
    m_localSongs.reset();
    CreateLocalSongs();
    if (m_ui)
        m_ui->ShowMessage("Quaver will now scan the shared folder for MP3 files and build a "
                          "database. This may take several minutes. Please be patient.");
    emit ScanStarted();
    m_localSongs->Scan();
    TellUnreadableFolders();
    emit ScanFinished(SongCount(), TotalMB());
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

void AppCore::AddToFavorites_ButtonClick(const QList<int>& selectedRows) {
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

bool AppCore::AddToFavorites2Click(const TSearchResultList& selected) {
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

void AppCore::RemoveUser_ButtonClick(const QList<int>& selectedRows) {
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
