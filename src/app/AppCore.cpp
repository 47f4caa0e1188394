#include "app/AppCore.h"
#include "base/IniFile.h"

#include "chat/ChatFrontEnd.h"
#include "chat/PrivateMessages.h"
#include "net/NetConfig.h"

#include "app/Language.h"
#include "app/StartupData.h"
#include "app/VersionCheck.h"
#include "base/AppUtil.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/Launcher.h"
#include "base/ProgramInfo.h"
#include "base/UserInterface.h"
#include "directory/OnlineUsers.h"
#include "net/HttpCli.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/SearchRun.h"
#include "search/UdpListen.h"
#include "search/WebSearch.h"
#include "search/WishlistService.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QRandomGenerator>

#include <exception>

const char* const AppCore::Caption = ProgramInfo::Caption;
const char* const AppCore::ProgramName = ProgramInfo::Name;
const char* const AppCore::Version = ProgramInfo::Version;

namespace {

const char* const kOptions = "Options";
const char* const kGeneral = "General";
const char* const kGeneralOptions = "General_Options";
const char* const kColumns = "Columns";

} // namespace

const QList<QPair<QString, int>>& ColumnDefaults() {
    static const QList<QPair<QString, int>> table = [] {
        QList<QPair<QString, int>> t;
        auto group = [&t](const QString& prefix, std::initializer_list<int> widths) {
            int i = 0;
            for (int w : widths)
                t.append({prefix + QString::number(i++), w});
        };
        group("Res", {200, 70, 40, 40, 70, 55, 70, 120});
        group("Dow", {200, 70, 50, 100, 80, 70});
        group("Up", {100, 100, 100, 100, 100, 100});
        t.append({"OnlPanel", 340});
        group("Onl", {100, 100, 70, 70, 70});
        group("Uof", {150, 60, 50, 50, 80});
        t.append({"FavPanel", 340});
        group("Fav", {100, 100, 70, 70, 70});
        group("FaF", {150, 60, 50, 50, 80});
        return t;
    }();
    return table;
}

AppCore::AppCore(QObject* parent) : QObject(parent) {
    m_programDir = DataFolder::Path();
    m_settings = std::make_unique<TIniFile>(DataFolder::FilePath("Quaver.ini"));

    m_delayInitTimer.setInterval(1000);
    connect(&m_delayInitTimer, &QTimer::timeout, this, &AppCore::AskFirstStartQuestions);

    m_directory = std::make_unique<DirectoryService>(*m_settings, m_library,
                                                     [](int number) { return txt(number); });
    ConnectDirectory();
    m_search = std::make_unique<SearchService>(*m_settings, *m_directory);
    m_search->SetWebAddresses(WebPage(), QString());

    m_chat = std::make_unique<TChatFrontEnd>(*m_settings);
    m_chat->SetRandomSource([this](quint32 bound) { return Random(bound); });
    m_messages = std::make_unique<TPrivateMessages>();
    m_messages->SetLoggedInQuery([this] { return m_directory->HasLogin(); });
    m_messages->SetOwnNickQuery([this] { return m_directory->NickName().toUtf8(); });
    m_messages->SetUserAddressQuery([this](const QByteArray& nick) {
        const TOnlineUserPtr user = m_directory->OnlineUsers().FindByNick(nick);
        return user ? user->IP : QString();
    });
    connect(m_messages.get(), &TPrivateMessages::SendDatagram, this,
            [this](const QString& address, const QByteArray& body) {
                if (TClientsReport* sender = m_search->UdpSender())
                    sender->SendMessage(address, body);
            });
    connect(m_search.get(), &SearchService::MessageReceived, m_messages.get(),
            &TPrivateMessages::MessageReceived);
    ConnectLibrary();

    m_ping = std::make_unique<PingService>(*m_settings, m_directory->OnlineUsers());
    // Every row of a record at the measured address, in the results, users online and
    // favourites, shows the time.
    connect(m_ping.get(), &PingService::Measured, this, [this](const TOnlineUserPtr& user) {
        m_search->SearchResults().ListView.SetPingByAddress(user->IP, user->Ping);
        m_directory->SetPingByAddress(user->IP, user->Ping);
    });

    TOnlineUsers& users = m_directory->OnlineUsers();
    m_wishlist = std::make_unique<WishlistService>(users);
    m_wishlist->SetOwnNameQuery([this] { return m_directory->NickName().toUtf8(); });
    m_search->SetHitRouter(m_wishlist.get());
    connect(&users, &TOnlineUsers::UserCameOnline, m_wishlist.get(),
            &WishlistService::UserCameOnline);
    connect(&users, &TOnlineUsers::ListChanged, m_wishlist.get(),
            &WishlistService::DirectoryChanged);

    m_transfers = std::make_unique<TransferService>(*m_settings, *m_directory);
    ConnectTransfers();
}

AppCore::~AppCore() {
    // A scan still running ends early, writing nothing, before anything else goes.
    m_library.Stop();
    m_ping->Shutdown();
    if (m_chat) m_chat->Stop();
    if (ShellUserInterface() == m_ui) SetShellUserInterface(nullptr);
}

void AppCore::SetUserInterface(UserInterface* ui) {
    // The shell opener (web pages, files) asks the same front end.
    if (ShellUserInterface() == m_ui) SetShellUserInterface(ui);
    m_ui = ui;
    m_chat->SetUserInterface(ui);
    m_directory->SetUserInterface(ui);
    m_search->SetUserInterface(ui);
    m_transfers->SetUserInterface(ui);
}

quint32 AppCore::Random(quint32 bound) const {
    if (bound == 0) return 0;
    if (m_random) return m_random(bound) % bound;
    return QRandomGenerator::global()->bounded(bound);
}

// ---------------------------------------------------------------------------------------------
// Start-up

static QString SalvageText(const TIniFile::Salvage& s) {
    QString text = QStringLiteral("The settings file could not be read whole (%1). It was set "
                                  "aside as %2")
                       .arg(s.Reason, QDir::toNativeSeparators(s.AsideName));
    text += s.KeptKeys > 0
                ? QStringLiteral("; the %1 settings that could be read were kept.").arg(s.KeptKeys)
                : QStringLiteral("; no setting could be read from it.");
    if (s.LoginMissing)
        text += QStringLiteral(" Your nick, password or shared folder were not among them: "
                               "enter them again, or copy them back from that file.");
    return text;
}

void AppCore::Create() {
    Guarded("FormCreate", [&] {
        CreateGameState();
        m_startupDone = false;
        m_firstRun = !QFileInfo::exists(DataFolder::FilePath("Quaver.ini"));
        const TIniFile::Salvage salvage =
            TIniFile::SalvageDamaged(DataFolder::FilePath("Quaver.ini"));
        // Settings held only in the copy set aside are not replaced by defaults behind the
        // user's back: only what the user enters again is written.
        m_loginHeldAside = salvage.SetAside && salvage.LoginMissing;
        if (salvage.SetAside && m_ui) m_ui->ShowMessage(SalvageText(salvage));
        m_programDir = DataFolder::Path();
        m_settings = std::make_unique<TIniFile>(DataFolder::FilePath("Quaver.ini"));
        m_chat->SetSettings(*m_settings);
        m_directory->SetSettings(*m_settings);
        m_search->SetSettings(*m_settings);
        m_ping->SetSettings(*m_settings);
        m_transfers->SetSettings(*m_settings);
        m_chat->SetProgramDir(m_programDir);
        m_library.SetSettings(LibrarySettings::Read(*m_settings));
        QDir().mkpath(DataFolder::TempPath());

        // The socket layer reads this; an option on the command line beats the stored one.
        m_bindAddress = m_bindOption.isEmpty()
                            ? m_settings->ReadString(kOptions, "BindAddress", QString()).trimmed()
                            : m_bindOption;
        NetConfig::SetBindAddress(m_bindAddress);

        // English is the fallback of every lookup, loaded once for the whole run.
        Language().LoadFallback(LanguageFolder() + "English.txt");

        InitPages();
        PrepareZipService();
        ReadGeneralOptions();
        m_transfers->CreateDownloads();
        m_wishlist->SetDownloader(&m_transfers->CreateWishDownloads());
        m_wishlist->Load(*m_settings);

        m_delayInitTimer.start();
        m_messages->StartTimer();
        m_ping->Start();
        m_transfers->StartTimers();
        m_chat->StartTimer();
    });
}

void AppCore::ReadGeneralOptions() {
    m_search->LoadSettings();
    m_transfers->LoadDownloadLimit();
}

void AppCore::InitPages() {
    const TStartupData data = ::InitPages(DataFolder::FilePath("Quaver.dat"), m_ui);
    m_directory->SetServerAddress(data.ServerAddress);
    m_webSearchData = data.WebSearchBase;
    m_search->SetWebAddresses(WebPage(), m_webSearchData);
}

WindowLayout AppCore::ReadLayout() const {
    WindowLayout l;
    const TIniFile& s = *m_settings;
    l.Left = s.ReadInteger(kOptions, "LeftPos", 1);
    l.Top = s.ReadInteger(kOptions, "TopPos", 1);
    l.Width = s.ReadInteger(kOptions, "Width", 630);
    l.Height = s.ReadInteger(kOptions, "Height", 470);
    for (const auto& [key, def] : ColumnDefaults()) {
        const int w = s.ReadInteger(kColumns, key, def);
        l.Columns[key] = w < 0 ? def : w;
    }
    return l;
}

void AppCore::Start() {
    if (m_startupDone || m_formShowRan) return;
    m_formShowRan = true;
    const bool completed = Guarded("FormShow", [&] {
        if (LoadCurrentLanguage()) emit CaptionsChanged();
        MaybeAskTellAFriend();

        m_transfers->CreateUploadServer();
        m_transfers->LoadUploadLimit();
        m_uploadPort = int(Random(10000)) + 5000;
        m_directory->SetUploadPort(m_uploadPort);
        m_transfers->StartUploadServer(m_uploadPort);

        emit WindowShown();
        CheckNewVersions();
        LoadChatWordFilter();

        // A password made up now is not stored over a settings file set aside with the real one.
        m_directory->LoadLogin(!m_loginHeldAside);

        CreateUdp();

        // Else the login dialog's Apply builds the song database and logs in; the chat of the
        // online path is not started in this run.
        if (!m_directory->PrepareStartupLogin(m_firstRun)) return;
        StartChat();
        ScanSharedFolder();
        // The login carries the scan's counts, and Ready follows it: both wait for the scan.
        m_directory->LogInAfterScan();
        m_readyAfterScan = true;
    });
    if (completed && !m_terminating && !m_readyAfterScan)
        emit Ready(m_uploadPort, m_search->ListeningUdpPort());
}

void AppCore::MaybeAskTellAFriend() {
    if (m_firstRun || Random(20) != 0 || !m_ui) return;
    const QString name = QString::fromLatin1(ProgramName);
    if (m_ui->AskYesNo(name, txt(142) + " " + name + "?", UserInterface::Icon::Warning))
        ::CallBrowser("mailto:?subject=" + txt(143) + "&body=" + txt(144) + " " + WebPage());
}

void AppCore::AskFirstStartQuestions() {
    m_delayInitTimer.stop();
    Guarded(nullptr, [&] {
        if (m_settings->ReadBool(kOptions, "FirstTime", true)) {
            emit ShowLanguageDialog();
            if (m_terminating) return;
            emit ShowDisclaimer();
            if (m_terminating) return;
            m_directory->BlankConnectionType();
            m_settings->WriteBool(kOptions, "FirstTime", false);
        }
        if (!m_settings->ReadBool(kOptions, "AcceptTerms", false)) emit ShowDisclaimer();
    });
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void AppCore::Exit(const WindowLayout* layout) {
    m_exiting = true;
    m_ping->Hold();
    // The chat must not reconnect while the program ends.
    m_chat->Stop();
    Guarded("Exit1Click", [&] {
        TIniFile& s = *m_settings;
        if (layout) {
            s.WriteInteger(kOptions, "LeftPos", layout->Left);
            s.WriteInteger(kOptions, "TopPos", layout->Top);
            s.WriteInteger(kOptions, "Width", layout->Width);
            s.WriteInteger(kOptions, "Height", layout->Height);
            s.WriteBool(kOptions, "Maximized", false);
            for (const auto& [key, def] : ColumnDefaults())
                s.WriteInteger(kColumns, key, layout->Columns.value(key, def));
        }
        m_search->SaveFilters();
    });
}

void AppCore::Close() {
    // Nothing is sent to the directory server: it forgets a client it no longer hears from.
    StopTimers();
    m_ping->Shutdown();
    m_chat->Stop();
    Guarded("FormClose", [&] { ::DeleteTempFiles(); });
    emit QuitRequested(0);
}

void AppCore::TerminateNow() {
    m_terminating = true;
    StopTimers();
    m_ping->Shutdown();
    m_chat->Stop();
    emit QuitRequested(0);
}

void AppCore::StopTimers() {
    m_search->StopTimers();
    m_ping->StopTimers();
    m_messages->StopTimer();
    m_chat->StopTimer();
    m_wishlist->StopTimers();
    m_transfers->StopTimers();
    m_delayInitTimer.stop();
}

// ---------------------------------------------------------------------------------------------
// Configuration dialog

Configuration AppCore::ReadConfiguration() const {
    Configuration c;
    c.MaxSimDownloadsIndex = m_settings->ReadInteger(kGeneralOptions, "MaxSimDownloadsIndex", 2);
    c.MaxSimUploadsIndex = m_settings->ReadInteger(kGeneralOptions, "MaxSimUploadsIndex", 2);
    c.AllowPing = m_ping->Settings().AllowPing;
    return c;
}

void AppCore::ApplyConfiguration(const Configuration& c) {
    m_ping->Apply({c.AllowPing});
    m_settings->WriteInteger(kGeneralOptions, "MaxSimDownloadsIndex", c.MaxSimDownloadsIndex);
    m_settings->WriteInteger(kGeneralOptions, "MaxSimUploadsIndex", c.MaxSimUploadsIndex);
    // The running upload server takes its new limit now; downloads keep theirs until restart.
    m_transfers->SetUploadLimit(c.MaxSimUploadsIndex + 1);
}

// ---------------------------------------------------------------------------------------------
// Language

QStringList AppCore::LanguageNames() const {
    return ::LanguageNames(LanguageFolder());
}

bool AppCore::SelectLanguage(const QString& name) {
    m_languageName = name;
    m_settings->WriteString(kGeneral, "Language", name);
    if (!Language().LoadCurrentLanguage(name)) {
        LogError("SelLang/btnOkClick");
        return false;
    }
    return true;
}

bool AppCore::LoadCurrentLanguage() {
    m_languageName = m_settings->ReadString(kGeneral, "Language", "English");
    if (!Language().LoadCurrentLanguage(m_languageName)) {
        LogError("UpdateCaptions");
        return false;
    }
    return true;
}

QString AppCore::LanguageName() const {
    return m_languageName;
}

// ---------------------------------------------------------------------------------------------
// Disclaimer

QString AppCore::DisclaimerText() const {
    QStringList parts;
    for (int n = 115; n <= 120; ++n)
        parts << txt(n);
    return parts.join(' ');
}

void AppCore::AcceptTerms() {
    m_settings->WriteBool(kOptions, "AcceptTerms", true);
}

// ---------------------------------------------------------------------------------------------
// Shell and small services

QString AppCore::WebPage(const QString& path) const {
    const QString server = m_directory->ServerAddress();
    QString base = server.isEmpty() ? QString::fromLatin1(kDefaultServerAddress) : server;
    while (base.endsWith('/'))
        base.chop(1);
    return base + (path.isEmpty() ? QStringLiteral("/") : path);
}

QString AppCore::SupportMail() const {
    return QStringLiteral("mailto:support@quaver.example");
}

QString AppCore::TellAFriendUrl() const {
    return "mailto:?subject=Check out Orlo's Quaver!&body=The easiest way to find and exchange "
           "mp3 files on the net. It's freeware! You can download it from " +
           WebPage();
}

// ---------------------------------------------------------------------------------------------
// Places of the services that arrive later. Each is called at its step of the sequence.

void AppCore::CreateGameState() {}
void AppCore::PrepareZipService() {}
void AppCore::LoadChatWordFilter() {
    m_chat->SetProgramDir(m_programDir);
    m_chat->LoadUglyWords();
}
void AppCore::CheckNewVersions() {
    // The prompts come later, from the answer; they go to whichever front end is set by then.
    ::CheckNewVersions(this, VersionSource(*m_settings, WebPage()), [this] { return m_ui; });
}
void AppCore::StartChat() {
    m_chat->SetUserInterface(m_ui);
    m_chat->SetNickName(m_directory->NickName().toUtf8());
    m_chat->SetChannelListUrl(WebPage("/channels.txt"));
    m_chat->Client().SetLocalAddr(m_bindAddress.toUtf8());
    m_chat->StartChat();
}
// The song database, the directory and the login live in AppCoreDirectory.cpp.

// ---------------------------------------------------------------------------------------------
// Peer search

void AppCore::CreateUdp() {
    m_search->OpenUdp();
    // The wishes' requests go out through the same sender, paced with the Search button's.
    TClientsReport* sender = m_search->UdpSender();
    m_wishlist->SetRequestChannel(sender);
    m_wishlist->BatchIntervalMs = sender->BatchIntervalMs;
    connect(sender, &TClientsReport::SearchStarted, m_wishlist.get(),
            &WishlistService::SetRunningSearch);
}

// ---------------------------------------------------------------------------------------------
// Transfers

void AppCore::ConnectTransfers() {
    m_transfers->SetSharedSongsQuery([this] { return m_library.Songs(); });
    // A web row's song goes through the proxy its link check used, as the settings stand.
    connect(m_transfers.get(), &TransferService::PrepareWebRequest, this, [this](THttpCli& http) {
        const TWebSearchConfig c = m_search->WebConfig();
        http.SetProxy(c.ProxyServer);
        http.SetProxyPort(c.ProxyPort);
        http.SetUsername(c.ProxyName);
        http.SetPassword(c.ProxyPass);
    });
    // A files view empties when its user is no longer listed on its tab.
    connect(m_directory.get(), &DirectoryService::ListedUsersChanged, m_transfers.get(),
            &TransferService::ClearFilesOfUnlistedUsers);
}
