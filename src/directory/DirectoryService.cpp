/*
 * Keeps the login settings of this client (nick, password, connection type, shared folder, plus a
 * server address that is not stored in the ini) and drives the directory login through a
 * THTTPLogin created on first use. Start-up runs LoadLogin, then PrepareStartupLogin, then
 * StartLogin. When the library is still scanning, m_loginAfterScan defers the login until
 * OnScanFinished. The login dialog goes through CheckLogin and ApplyLogin, which save the values
 * and log in again. Replies and failures from THTTPLogin rebuild the online-users and favorites
 * models and set the status line. That line is kept as a text number plus a number or text
 * argument and resolved through m_text on each read.
 */
#include "directory/DirectoryService.h"

#include "base/AppUtil.h"
#include "base/Crypt.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/ProgramInfo.h"
#include "base/SettingsRegistry.h"
#include "base/UserInterface.h"
#include "library/LibraryService.h"
#include "net/NetConfig.h"

#include <QDir>
#include <QMetaObject>
#include <QUrl>

#include <algorithm>

namespace {

// Section of the ini that holds the directory options read here.
const char* const kOptions = "Options";

// Connection types are the codes 0..9 of the directory lists.
bool IsConnectionTypeCode(int code) {
    return code >= 0 && code <= 9;
}

bool EndsWithSeparator(const QString& path) {
    // Both the forward slash and the native separator count, so a native path is not given a
    // second separator.
    return path.endsWith('/') || path.endsWith(QDir::separator());
}

} // namespace

// Missing keys give an empty nick and password, connection type -1 (read as "not chosen" by
// PrepareStartupLogin) and the given folder default.
LoginSettings LoginSettings::Load(const TIniFile& ini, const QString& sharedFolderDefault) {
    LoginSettings s;
    s.NickName = ini.ReadString(Setting::Nick.Section, Setting::Nick.Key, QString());
    s.NickNamePwd = ini.ReadString(Setting::Password.Section, Setting::Password.Key, QString());
    s.ConnectionType = ini.ReadInteger(Setting::Connection.Section, Setting::Connection.Key, -1);
    s.BaseDir = ini.ReadString(Setting::SharedFolder.Section, Setting::SharedFolder.Key,
                               sharedFolderDefault);
    return s;
}

void LoginSettings::Save(TIniFile& ini) const {
    // ServerAddress is never written; it lives only in memory.
    ini.WriteString(Setting::Nick.Section, Setting::Nick.Key, NickName);
    ini.WriteString(Setting::Password.Section, Setting::Password.Key, NickNamePwd);
    ini.WriteInteger(Setting::Connection.Section, Setting::Connection.Key, ConnectionType);
    ini.WriteString(Setting::SharedFolder.Section, Setting::SharedFolder.Key, BaseDir);
}

DirectoryService::DirectoryService(TIniFile& settings, const LibraryService& library,
                                   std::function<QString(int)> text, QObject* parent)
    : QObject(parent), m_settings(&settings), m_library(library), m_text(std::move(text)) {}

DirectoryService::~DirectoryService() = default;

// ---------------------------------------------------------------------------------------------
// Start-up

void DirectoryService::LoadLogin(bool storePassword) {
    // Load builds fresh settings without a server address, so the one set before is carried over.
    const QString server = m_login.ServerAddress;
    m_login = LoginSettings::Load(*m_settings);
    m_login.ServerAddress = server;
    // The trust for an https directory is set before any request goes out.
    ApplyDirectoryTrust();
    if (m_login.NickNamePwd.isEmpty()) {
        // A missing password is generated; if it is not stored, a new one is made on the next
        // start.
        m_login.NickNamePwd = ::Generate8RandomChars();
        if (storePassword)
            m_settings->WriteString(Setting::Password.Section, Setting::Password.Key,
                                    m_login.NickNamePwd);
    }
    // The dialog is filled from the ini, not from m_login, so a generated password that was not
    // stored does not appear in it.
    emit FillLoginDialog(StoredLogin(DefaultSharedFolder()));
}

bool DirectoryService::PrepareStartupLogin(bool firstRun) {
    // A first run tolerates an unchosen connection type, but a missing nick or folder always asks
    // for the login. For example, firstRun with nick "ann", a folder and type -1 goes on to log
    // in.
    if (m_login.NickName.isEmpty() || m_login.BaseDir.isEmpty() ||
        (m_login.ConnectionType < 0 && !firstRun)) {
        if (m_login.ConnectionType < 0) emit BlankLoginConnectionType();
        // The argument tells the receiver whether the connection type is what is missing.
        emit NeedLogin(m_login.ConnectionType < 0);
        return false;
    }
    SetStatus(134);
    // Paths are kept with a trailing separator.
    if (!EndsWithSeparator(m_login.BaseDir)) m_login.BaseDir += '/';
    return true;
}

bool DirectoryService::OnScanFinished() {
    // The start-up and the login dialog went on up to the login, which waited for the counts.
    const LoginAfterScan login = m_loginAfterScan;
    // Cleared before logging in, so a second scan end does not log in again.
    m_loginAfterScan = LoginAfterScan::None;
    // Only the start-up login's guarded result is returned; every other case returns true.
    if (login == LoginAfterScan::Dialog)
        Guarded("Login/btnOptionsApplyClick", [&] { StartLogin(true); });
    else if (login == LoginAfterScan::Startup)
        return Guarded("FormShow", [&] { StartLogin(false); });
    return true;
}

// ---------------------------------------------------------------------------------------------
// Login dialog

LoginCheck DirectoryService::CheckLogin(const LoginInput& in) const {
    LoginCheck c;
    // Records the offending field and message and returns a copy of the result.
    auto fail = [&c](LoginCheck::Field f, const QString& message) {
        c.Offending = f;
        c.Message = message;
        return c;
    };
    // Lengths count bytes: the nick and password travel as UTF-8 and the directory keeps at
    // most eight bytes of each.
    const QByteArray nick = in.Nick.toUtf8();
    if (nick.isEmpty()) return fail(LoginCheck::Nick, m_text(48));
    // For example, four "é" are 8 bytes and pass, while five are 10 bytes and fail.
    if (nick.size() > 8) return fail(LoginCheck::Nick, m_text(49));
    // These characters separate the fields and lines of the directory's user lists; a nick
    // holding one would break every other client's list.
    for (char ch : nick) {
        const uchar u = uchar(ch);
        // Control bytes below 32 include tab, CR and LF. The cast to uchar lets UTF-8 bytes of 128
        // and above through.
        if (ch == '#' || ch == '>' || ch == '|' || u < 32 || u == 127)
            return fail(LoginCheck::Nick,
                        QStringLiteral("The nick name may not contain \"#\", \">\", \"|\", tabs "
                                       "or line breaks. Please choose another one."));
    }
    const QByteArray pwd = in.Password.toUtf8();
    if (pwd.isEmpty()) return fail(LoginCheck::Password, m_text(50));
    if (pwd.size() > 8) return fail(LoginCheck::Password, m_text(51));
    if (!IsConnectionTypeCode(in.ConnectionType))
        return fail(LoginCheck::ConnectionType, m_text(52));
    if (in.SharedFolder.isEmpty()) return fail(LoginCheck::SharedFolder, m_text(53));
    // A result with no field set means every check passed.
    return c;
}

LoginCheck DirectoryService::ApplyLogin(const LoginInput& in) {
    LoginCheck check = CheckLogin(in);
    // Invalid input returns before anything is saved or changed.
    if (!check.Ok()) return check;
    const bool done = Guarded("Login/btnOptionsApplyClick", [&] {
        m_login.BaseDir = in.SharedFolder;
        if (!EndsWithSeparator(m_login.BaseDir)) m_login.BaseDir += '/';
        m_login.NickName = in.Nick;
        m_login.NickNamePwd = in.Password;
        m_login.ConnectionType = in.ConnectionType;
        // The values are saved before the login starts, so they persist even if the login fails.
        m_login.Save(*m_settings);

        emit LoginApplied();
        // The previous login's users leave the lists before the new request.
        ClearOnlineUsers();
        SetStatus(134);
        // A scan under way is waited for: the login carries its counts.
        if (m_library.Scanning())
            m_loginAfterScan = LoginAfterScan::Dialog;
        else
            StartLogin(true);
    });
    // A failure inside the guarded block is reported as Failed on the check result.
    if (!done) check.Offending = LoginCheck::Failed;
    return check;
}

LoginInput DirectoryService::StoredLogin(const QString& folderDefault) const {
    // Read from the ini each time, not from m_login.
    const LoginSettings s = LoginSettings::Load(*m_settings, folderDefault);
    return {s.NickName, s.NickNamePwd, s.ConnectionType, s.BaseDir};
}

QString DirectoryService::DefaultSharedFolder() {
    // The home folder, with the trailing separator the folder values always carry.
    return QDir::homePath() + '/';
}

// ---------------------------------------------------------------------------------------------
// Login and keep-alive

TLoginValues DirectoryService::CurrentLoginValues() const {
    TLoginValues v;
    v.ServerAddress = m_login.ServerAddress;
    v.User = m_login.NickName;
    v.Pass = m_login.NickNamePwd;
    // Song count and size come from the library at the moment of each request, so each keep-alive
    // reports current values.
    v.SongCount = m_library.SongCount();
    v.SongSize = m_library.TotalMB();
    v.Port = QString::number(AnnouncedPort());
    v.ConnType = m_login.ConnectionType;
    // Sent as is here; only the dialog's first login scrambles it.
    v.SecPass = m_secPass.toLatin1();
    return v;
}

void DirectoryService::SetKeepAliveInterval(int ms) {
    // A positive override wins over the ini, and zero or less falls back to it. A running client
    // takes the new interval at once.
    m_keepAliveOverride = ms;
    if (m_httpLogin) m_httpLogin->SetKeepAliveInterval(KeepAliveInterval());
}

int DirectoryService::KeepAliveInterval() const {
    if (m_keepAliveOverride > 0) return m_keepAliveOverride;
    const int ms =
        m_settings->ReadInteger(kOptions, "KeepAliveInterval", THTTPLogin::DefaultKeepAliveMs);
    // An ini value of zero or less falls back to the default.
    return ms > 0 ? ms : THTTPLogin::DefaultKeepAliveMs;
}

void DirectoryService::RefreshEarly() {
    if (m_httpLogin) m_httpLogin->RefreshEarly();
}

void DirectoryService::StartLogin(bool fromLoginDialog) {
    // The client and its connections are made once, so later logins do not connect the signals
    // twice.
    if (!m_httpLogin) {
        m_httpLogin = std::make_unique<THTTPLogin>(&m_onlineUsers);
        m_httpLogin->SetCurrentValuesQuery([this] { return CurrentLoginValues(); });
        connect(m_httpLogin.get(), &THTTPLogin::StatusTextChanged, this,
                [this](int textNumber) { SetStatus(textNumber); });
        connect(m_httpLogin.get(), &THTTPLogin::ReplyApplied, this,
                &DirectoryService::OnLoginReplyApplied);
        connect(m_httpLogin.get(), &THTTPLogin::ReplyFailed, this,
                &DirectoryService::OnLoginFailed);
    }
    // The interval is read again on every login, so an ini change applies from the next one.
    m_httpLogin->SetKeepAliveInterval(KeepAliveInterval());
    ApplyDirectoryTrust();
    // With HTTP search or the proxy option on, the dialog's login goes through the firewall
    // address instead of the normal login request.
    if (fromLoginDialog && (m_settings->ReadBool(kOptions, "UseHttpSearch", false) ||
                            m_settings->ReadExactlyTrue(kOptions, "UseProxy"))) {
        m_httpLogin->Login(THTTPLogin::FirewallURL(m_login.ServerAddress));
        return;
    }
    TLoginValues v = CurrentLoginValues();
    // The dialog's request carries the scrambled check word. It announces the real upload
    // port as well: a placeholder would leave this user unreachable until the first keep-alive.
    if (fromLoginDialog) v.SecPass = EnCrypt(v.SecPass);
    m_httpLogin->Login(THTTPLogin::LoginURL(v, false));
}

void DirectoryService::ApplyDirectoryTrust() {
    NetConfig::DirectoryTrust trust;
    // Only an https address gets a host, CA file and pin; any other address installs an empty
    // trust, replacing the previous one.
    const QUrl address(m_login.ServerAddress);
    if (address.scheme().compare("https", Qt::CaseInsensitive) == 0) {
        trust.host = address.host();
        trust.caFile = m_settings->ReadString(kOptions, "DirectoryCA", QString());
        trust.pin = m_settings->ReadString(kOptions, "DirectoryPin", QString());
    }
    NetConfig::SetDirectoryTrust(trust);
}

void DirectoryService::ClearOnlineUsers() {
    m_onlineUsers.Clear();
    // The list of the previous login leaves the screen with it.
    RebuildLists();
}

void DirectoryService::RebuildLists() {
    // The favorites are rebuilt after the online list, and a failure there still lets
    // ListedUsersChanged out.
    UpdateOnlineUsers();
    Guarded(nullptr, [&] { UpdateFavorites(); });
    emit ListedUsersChanged();
}

void DirectoryService::OnLoginReplyApplied() {
    RebuildLists();
    // The status shows the online count as its argument.
    SetStatus(THTTPLogin::OnlineTextNumber, m_onlineUsers.Count());
    emit OnlineUsersChanged(m_onlineUsers.Count());
}

void DirectoryService::OnLoginFailed(int error, bool firstOfStreak) {
    const THTTPLogin::Failure why = THTTPLogin::Classify(error);
    // The status line keeps saying what is wrong until a list arrives.
    if (why == THTTPLogin::Failure::Untrusted) {
        QString reason = m_httpLogin ? m_httpLogin->LastErrorText() : QString();
        // With no text from the client, the error code becomes the reason.
        if (reason.isEmpty()) reason = QStringLiteral("TLS error %1").arg(error);
        SetStatusText(THTTPLogin::FailureTextNumber(why), reason);
    } else {
        SetStatus(THTTPLogin::FailureTextNumber(why),
                  why == THTTPLogin::Failure::ServerError ? error : -1);
    }
    // The list reset and the message box come only once per streak of failures.
    if (!firstOfStreak) return;
    if (THTTPLogin::IsRefusal(why)) {
        // The directory was emptied: not logged in, nobody to show.
        RebuildLists();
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

void DirectoryService::SetStatus(int textNumber, int argument) {
    m_statusNumber = textNumber;
    m_statusArg = argument;
    // Cleared so that a reason from an earlier failure is not shown with a number.
    m_statusTextArg.clear();
    emit StatusLineChanged(StatusText());
}

void DirectoryService::SetStatusText(int textNumber, const QString& argument) {
    m_statusNumber = textNumber;
    // -1 makes StatusText use the text argument.
    m_statusArg = -1;
    m_statusTextArg = argument;
    emit StatusLineChanged(StatusText());
}

QString DirectoryService::StatusText() const {
    // Zero or less means no status at all.
    if (m_statusNumber <= 0) return QString();
    const QString text = m_text(m_statusNumber);
    if (m_statusArg < 0 && m_statusTextArg.isEmpty()) return text;
    // A translation that lost its %1 still shows the number (or the reason).
    const QString n = m_statusArg >= 0 ? QString::number(m_statusArg) : m_statusTextArg;
    // For example, "Online: %1" with 42 gives "Online: 42", and "Online" with 42 gives "Online
    // 42". Every %1 is replaced.
    return text.contains(QLatin1String("%1")) ? QString(text).replace(QLatin1String("%1"), n)
                                              : text + ' ' + n;
}

// ---------------------------------------------------------------------------------------------
// Online Users and Favorites lists

void DirectoryService::UpdateOnlineUsers() {
    Guarded("UpdateOnlineUsers", [&] { m_onlineUsersModel.Rebuild(m_onlineUsers.Users()); });
}

QString DirectoryService::OnlineUsersTabCaption() const {
    // The rows of a long list are still arriving when the caption is set: count the records.
    return m_text(102) + " (" + QString::number(m_onlineUsers.Count()) + ")";
}

void DirectoryService::UpdateFavorites() {
    // Only favorites found in the current online list are shown.
    m_favoritesModel.Rebuild(Favorites().Online(m_onlineUsers));
}

bool DirectoryService::AddUserToFavorites(const QByteArray& nick) {
    return Favorites().AddUserToFavorites(nick);
}

bool DirectoryService::AddOnlineUserToFavorites(const QByteArray& nick) {
    return Favorites().AddIfOnline(nick, m_onlineUsers);
}

void DirectoryService::AddSelectedToFavorites(const QList<int>& selectedRows) {
    QList<int> rows = selectedRows;
    // Rows are handled in ascending order; a row listed twice is added twice.
    std::sort(rows.begin(), rows.end());
    for (int row : rows) {
        // Only a user still online is marked.
        const TOnlineUserPtr shown = m_onlineUsersModel.User(row);
        if (!shown) continue;
        // Looked up again by nick, so a user who has left since the list was shown is skipped.
        if (const TOnlineUserPtr u = m_onlineUsers.FindByNick(shown->Nick))
            AddUserToFavorites(u->Nick);
    }
}

void DirectoryService::RemoveSelectedFavorites(const QList<int>& selectedRows) {
    if (selectedRows.isEmpty()) {
        if (m_ui) m_ui->ShowMessage("You must select a user first!");
        return;
    }
    TFavorites favorites = Favorites();
    for (int row : selectedRows)
        if (const TOnlineUserPtr u = m_favoritesModel.User(row)) favorites.RemoveFavorite(u->Nick);
    // A failure while rebuilding still lets ListedUsersChanged out.
    Guarded(nullptr, [&] { UpdateFavorites(); });
    emit ListedUsersChanged();
}

void DirectoryService::SetPingByAddress(const QString& address, quint32 ms) {
    // The same address is updated in both lists.
    m_onlineUsersModel.SetPingByAddress(address, ms);
    m_favoritesModel.SetPingByAddress(address, ms);
}

QString DirectoryService::WebPage(const QString& path) const {
    const QString server = m_login.ServerAddress;
    QString base =
        server.isEmpty() ? QString::fromLatin1(ProgramInfo::DefaultServerAddress) : server;
    // All trailing slashes go, so a path such as "/help" is joined with exactly one; an empty path
    // becomes "/".
    while (base.endsWith('/'))
        base.chop(1);
    return base + (path.isEmpty() ? QStringLiteral("/") : path);
}
