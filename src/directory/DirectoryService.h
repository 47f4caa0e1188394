#pragma once
// The directory server and the users it lists: the login with its keep-alive, the users online
// and the favourites among them with their two list models, the login dialog's values and
// checks, and the status line that tells how the login stands.
//
// The login announces the shared songs of the library and waits for a scan under way to count
// them; what else it needs (the upload port, the server's address, the translated texts, the
// person to tell) is handed in by the owner.
#include "directory/Favorites.h"
#include "directory/HTTPLogin.h"
#include "directory/OnlineUsers.h"
#include "directory/UserListModel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class LibraryService;
class TIniFile;
class UserInterface;

// What the login dialog holds. ConnectionType is the chosen entry, -1 when none is chosen.
struct LoginInput {
    QString Nick;
    QString Password;
    int ConnectionType = -1;
    QString SharedFolder;
};

// Outcome of the login dialog's validation: which box is wrong and the message to show.
struct LoginCheck {
    // Failed: the values were valid but applying them failed (logged); the dialog stays open.
    enum Field { None, Nick, Password, ConnectionType, SharedFolder, Failed };
    Field Offending = None;
    QString Message;
    bool Ok() const { return Offending == None; }
};

// The values the client logs in with. The first four are section Options NickName, NickNamePwd,
// ConnectionType and BaseDir; the server's address comes from the start-up data file.
struct LoginSettings {
    QString NickName;
    QString NickNamePwd;
    int ConnectionType = -1; // a code 0..9 of the directory lists, -1 for none chosen
    QString BaseDir;         // the shared folder; ends with a separator once the login uses it
    QString ServerAddress;   // scheme, host and port of the directory server

    // The four keys (ServerAddress stays empty); sharedFolderDefault stands for a BaseDir never
    // stored.
    static LoginSettings Load(const TIniFile& ini, const QString& sharedFolderDefault = QString());
    // Writes the four keys.
    void Save(TIniFile& ini) const;
    // Nick, shared folder and connection type are all set: the client can log in.
    bool Complete() const {
        return !NickName.isEmpty() && !BaseDir.isEmpty() && ConnectionType >= 0;
    }
};

class DirectoryService : public QObject {
    Q_OBJECT
public:
    // settings: the store of the login values, the favourites and the keep-alive options.
    // library: the shared songs a login announces; a login waits for its scan under way.
    // text: the translated text of a number (status line, tab caption, the dialog's messages).
    DirectoryService(TIniFile& settings, const LibraryService& library,
                     std::function<QString(int)> text, QObject* parent = nullptr);
    ~DirectoryService() override;

    // Who is told of a failed login and asked nothing else; null for nobody.
    void SetUserInterface(UserInterface* ui) { m_ui = ui; }
    // The directory server (from the start-up data file) and the upload server's port, both
    // announced by every login.
    void SetServerAddress(const QString& address) { m_login.ServerAddress = address; }
    void SetUploadPort(int port) { m_uploadPort = port; }
    // The port others reach the upload server at when the router forwards another one to it
    // (0: the upload port itself). The next login or keep-alive announces it.
    void SetAnnouncedPort(int port) { m_announcedPort = port; }
    int AnnouncedPort() const { return m_announcedPort > 0 ? m_announcedPort : m_uploadPort; }

    // --- the values logged in with ------------------------------------------------------------
    const LoginSettings& Login() const { return m_login; }
    QString NickName() const { return m_login.NickName; }
    QString NickNamePwd() const { return m_login.NickNamePwd; }
    QString BaseDir() const { return m_login.BaseDir; }
    int ConnectionType() const { return m_login.ConnectionType; }
    QString ServerAddress() const { return m_login.ServerAddress; }
    // A page of the maker's web site, which the directory server's own web server serves: the
    // server's address (the default one while none is known) with path, "/" by default.
    QString WebPage(const QString& path = QString()) const;
    QString SecPass() const { return m_secPass; }
    // Nick, shared folder and connection type are known (searches and messages need them).
    bool HasLogin() const { return m_login.Complete(); }

    // --- start-up -------------------------------------------------------------------------------
    // Reads the stored values. A missing password is made up, and stored unless storePassword
    // is false (the settings file was set aside without the login's values). The login dialog's
    // boxes are filled (FillLoginDialog).
    void LoadLogin(bool storePassword);
    // Whether the start-up can log in with the stored values: a connection type may be missing
    // on the first run only. If so the status line says so and true; otherwise the login dialog
    // is asked for (BlankLoginConnectionType when no type is chosen, then NeedLogin) and false.
    bool PrepareStartupLogin(bool firstRun);
    // The start-up's login goes out when the running scan has counted the songs.
    void LogInAfterScan() { m_loginAfterScan = LoginAfterScan::Startup; }
    // The scan has finished: a login that waited for its counts goes out now. False when that
    // start-up login failed (logged).
    bool OnScanFinished();
    // Opens the login dialog (NeedLogin); its connection type box is blank when none is chosen.
    void RequestLogin() { emit NeedLogin(m_login.ConnectionType < 0); }
    // The dialog's connection type box is to show nothing.
    void BlankConnectionType() { emit BlankLoginConnectionType(); }

    // --- login dialog --------------------------------------------------------------------------
    // The validation of the dialog's Apply; the first failure only.
    LoginCheck CheckLogin(const LoginInput& input) const;
    // Apply: validate, store the values (LoginApplied: the owner rescans a new shared folder),
    // empty the lists and log in, after the scan under way when there is one.
    LoginCheck ApplyLogin(const LoginInput& input);
    // The values stored in the settings, as the dialog shows them (Cancel reloads these);
    // folderDefault stands for a shared folder never stored.
    LoginInput StoredLogin(const QString& folderDefault = QString()) const;
    // The folder the dialog proposes when none is stored.
    static QString DefaultSharedFolder();

    // --- login and keep-alive ------------------------------------------------------------------
    // Null until the first login was sent.
    THTTPLogin* HttpLogin() const { return m_httpLogin.get(); }
    // The keep-alive interval in milliseconds: settings Options KeepAliveInterval (120000), or
    // this value when set (tests shorten it).
    void SetKeepAliveInterval(int ms);
    int KeepAliveInterval() const;
    // The login request as the keep-alive sends it, with the current values.
    TLoginValues CurrentLoginValues() const;
    // Someone unknown searched us: the keep-alive goes out early to learn who came online.
    void RefreshEarly();

    // The status line as a translated text number (0: none); the view re-translates it. A text
    // with a count (users online, an error code) shows StatusTextArgument as its %1.
    int StatusTextNumber() const { return m_statusNumber; }
    int StatusTextArgument() const { return m_statusArg; }
    QString StatusText() const;

    // --- users online and favourites -----------------------------------------------------------
    TOnlineUsers& OnlineUsers() { return m_onlineUsers; }
    const TOnlineUsers& OnlineUsers() const { return m_onlineUsers; }
    int OnlineUserCount() const { return m_onlineUsers.Count(); }
    TUserListModel& OnlineUsersModel() { return m_onlineUsersModel; }
    TUserListModel& FavoritesModel() { return m_favoritesModel; }
    TFavorites Favorites() const { return TFavorites(*m_settings); }
    // Rebuilds the Online Users list from the directory; its tab caption follows.
    void UpdateOnlineUsers();
    // Rebuilds the Favorites list: the favourites among the users online.
    void UpdateFavorites();
    // "Online Users (n)" in the current language, n counting the records.
    QString OnlineUsersTabCaption() const;
    // The Online Users tab's "Add User(s) To Favorites" over the selected rows of its list.
    void AddSelectedToFavorites(const QList<int>& selectedRows);
    // The Favorites tab's "Remove User(s)" over the selected rows of its list; with none selected
    // the person is told "You must select a user first!".
    void RemoveSelectedFavorites(const QList<int>& selectedRows);
    // Marks one nick; false when it cannot be stored.
    bool AddUserToFavorites(const QByteArray& nick);
    // Marks the user of that nick when it is online; false when nobody was marked.
    bool AddOnlineUserToFavorites(const QByteArray& nick);
    // Every row of a user at that address, in both lists, shows the round-trip time.
    void SetPingByAddress(const QString& address, quint32 ms);

signals:
    void StatusLineChanged(const QString& text);
    // The login dialog's boxes are filled from the settings.
    void FillLoginDialog(const LoginInput& values);
    // Nick, shared folder or connection type is missing: the login dialog opens (modal in the
    // window). blankConnectionType: its connection type box shows nothing.
    void NeedLogin(bool blankConnectionType);
    void BlankLoginConnectionType();
    // The dialog's values were stored, before the lists are emptied and the login goes out: a
    // scan its handler starts (a new shared folder) is waited for.
    void LoginApplied();
    // A directory reply was applied and the lists rebuilt; count = records in the directory.
    void OnlineUsersChanged(int count);
    // The users both lists show may have changed (a new login, a reply, a refusal, favourites
    // removed): views of a user no longer listed are emptied by their owner.
    void ListedUsersChanged();

private:
    void SetStatus(int textNumber, int argument = -1);
    // The same with a text argument (the reason a TLS check gave).
    void SetStatusText(int textNumber, const QString& argument);
    // The Options of an https directory address: its own CA or the pin of its key.
    void ApplyDirectoryTrust();
    void ClearOnlineUsers();
    void StartLogin(bool fromLoginDialog);
    void OnLoginReplyApplied();
    void OnLoginFailed(int error, bool firstOfStreak);
    // Both lists rebuilt from the directory, then ListedUsersChanged.
    void RebuildLists();

    TIniFile* m_settings;
    const LibraryService& m_library;
    std::function<QString(int)> m_text;
    UserInterface* m_ui = nullptr;

    LoginSettings m_login;
    QString m_secPass = QStringLiteral("qvx");
    int m_uploadPort = 0;
    int m_announcedPort = 0;
    int m_keepAliveOverride = 0;
    int m_statusNumber = 0;
    int m_statusArg = -1;
    QString m_statusTextArg; // stands for %1 when not empty
    // What waits for the running scan: the login carries its song count and size.
    enum class LoginAfterScan { None, Startup, Dialog };
    LoginAfterScan m_loginAfterScan = LoginAfterScan::None;

    TOnlineUsers m_onlineUsers;
    TUserListModel m_onlineUsersModel{TUserListModel::OnlineUsers};
    TUserListModel m_favoritesModel{TUserListModel::Favorites};
    // After the directory it fills, so that it goes first.
    std::unique_ptr<THTTPLogin> m_httpLogin;
};
