#include "app/AppCore.h"

#include "app/Language.h"
#include "app/StartupData.h"
#include "app/VersionCheck.h"
#include "base/AppUtil.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/Launcher.h"
#include "base/SettingsRegistry.h"
#include "base/UserInterface.h"
#include "chat/ChatFrontEnd.h"
#include "chat/PrivateMessages.h"
#include "directory/OnlineUsers.h"
#include "net/HttpCli.h"
#include "net/NetConfig.h"
#include "search/ClientsReport.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"
#include "search/WebSearch.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>

AppCore::AppCore(QObject* parent)
    : QObject(parent), m_settings(DataFolder::FilePath("Quaver.ini")), m_languages(m_settings) {
    m_directory = std::make_unique<DirectoryService>(m_settings, m_library,
                                                     [](int number) { return txt(number); });
    // A new shared folder is scanned before the login goes out, which then waits for the scan.
    connect(m_directory.get(), &DirectoryService::LoginApplied, this, [this] {
        m_library.ShareFolder(QDir::toNativeSeparators(m_directory->BaseDir()),
                              m_directory->NickName().toUtf8());
    });
    m_search = std::make_unique<SearchService>(m_settings, *m_directory);
    m_search->SetWebAddresses(m_directory->WebPage(), QString());
    m_chat = std::make_unique<TChatFrontEnd>(m_settings);
    m_chat->SetRandomSource([this](quint32 bound) { return Random(bound); });
    m_messages = std::make_unique<TPrivateMessages>();
    // A person's IRC queries and peer messages are one conversation.
    m_messages->SetConversations(&m_chat->Conversations());
    m_chat->SetPeerSender([this](const QString& nick, const QString& text) {
        return m_messages->SendTyped(nick, text);
    });
    ConnectMessages();
    ConnectLibrary();
    m_ping = std::make_unique<PingService>(m_settings, m_directory->OnlineUsers());
    ConnectPing();
    m_wishlist = std::make_unique<WishlistService>(m_directory->OnlineUsers());
    ConnectWishlist();
    m_transfers = std::make_unique<TransferService>(m_settings, *m_directory);
    ConnectTransfers();
    m_firstStart = std::make_unique<FirstStartService>(m_settings, *m_directory);
    m_reachability = std::make_unique<ReachabilityService>(
        m_settings, *m_directory, *m_search, [this] { return m_bindAddress; },
        [this] { return m_exiting || m_terminating; });
}

AppCore::~AppCore() {
    // A scan still running ends early, writing nothing, before anything else goes.
    m_library.Stop();
    m_reachability->Stop();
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
    m_library.SetUserInterface(ui);
}

quint32 AppCore::Random(quint32 bound) const {
    if (bound == 0) return 0;
    if (m_random) return m_random(bound) % bound;
    return QRandomGenerator::global()->bounded(bound);
}

// ---------------------------------------------------------------------------------------------
// Wiring

void AppCore::ConnectMessages() {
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
}

void AppCore::ConnectLibrary() {
    connect(&m_library, &LibraryService::ScanStarted, this, &AppCore::ScanStarted);
    connect(&m_library, &LibraryService::ScanProgress, this, &AppCore::ScanProgress);
    // The listener answers from the new database from now on; the users it checks stay.
    connect(&m_library, &LibraryService::SongsReplaced, this, [this](const TLocalSongs* songs) {
        m_search->SetSearchSources(songs, m_search->SearchUsers());
    });
    connect(&m_library, &LibraryService::ScanFinished, this, &AppCore::OnScanFinished);
}

void AppCore::ConnectPing() {
    // Every row of a record at the measured address, in the results, users online and
    // favourites, shows the time.
    connect(m_ping.get(), &PingService::Measured, this, [this](const TOnlineUserPtr& user) {
        m_search->SearchResults().ListView().SetPingByAddress(user->IP, user->Ping);
        m_directory->SetPingByAddress(user->IP, user->Ping);
    });
}

void AppCore::ConnectWishlist() {
    TOnlineUsers& users = m_directory->OnlineUsers();
    m_wishlist->SetOwnNameQuery([this] { return m_directory->NickName().toUtf8(); });
    m_search->SetHitRouter(m_wishlist.get());
    connect(&users, &TOnlineUsers::UserCameOnline, m_wishlist.get(),
            &WishlistService::UserCameOnline);
    connect(&users, &TOnlineUsers::ListChanged, m_wishlist.get(),
            &WishlistService::DirectoryChanged);
}

void AppCore::ConnectTransfers() {
    m_transfers->SetSharedSongsQuery([this] { return m_library.Songs(); });
    // A web row's song goes through the proxy its link check used, as the settings stand.
    connect(m_transfers.get(), &TransferService::PrepareWebRequest, this,
            [this](THttpCli& http) { m_search->WebConfig().ApplyProxy(http); });
    // A files view empties when its user is no longer listed on its tab.
    connect(m_directory.get(), &DirectoryService::ListedUsersChanged, m_transfers.get(),
            &TransferService::ClearFilesOfUnlistedUsers);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void AppCore::Create() {
    Guarded("FormCreate", [&] {
        m_startupDone = false;
        m_firstRun = !QFileInfo::exists(m_settings.FileName());
        TIniFile::RemoveLeftoverTemporaries(m_settings.FileName());
        const TIniFile::Salvage salvage = TIniFile::SalvageDamaged(m_settings.FileName());
        // A folder or a pipe in the settings file's place, or a file that cannot be opened,
        // gives no settings and takes none: the user hears of it now rather than finding the
        // login asked for at every start, and the file stays as it is.
        const QString unusable = TIniFile::UnusableMessage(m_settings.FileName());
        if (!unusable.isEmpty()) {
            m_settings.SetWriteFailureTold();
            if (m_ui) m_ui->ShowMessage(unusable);
        }
        m_settings.SetWriteFailureHandler([core = QPointer<AppCore>(this)](const QString& text) {
            // Writes may come from other threads; the message is shown on the core's.
            if (!core) return;
            QMetaObject::invokeMethod(core.data(), [core, text] {
                if (core && core->m_ui) core->m_ui->ShowMessage(text);
            });
        });
        // Settings held only in the copy set aside, or in a file that cannot be read, are not
        // replaced by defaults behind the user's back: only what the user enters again is
        // written.
        m_loginHeldAside = (salvage.SetAside && salvage.LoginMissing) || !unusable.isEmpty();
        if (salvage.SetAside && m_ui) m_ui->ShowMessage(salvage.Message());
        m_chat->SetProgramDir(DataFolder::Path());
        m_library.SetSettings(LibrarySettings::Read(m_settings));
        QDir().mkpath(DataFolder::TempPath());

        // The socket layer reads this; an option on the command line beats the stored one.
        m_bindAddress =
            m_bindOption.isEmpty()
                ? m_settings.ReadString(Setting::kOptions, "BindAddress", QString()).trimmed()
                : m_bindOption;
        NetConfig::SetBindAddress(m_bindAddress);

        m_languages.LoadFallback();
        InitPages();
        m_search->LoadSettings();
        m_transfers->LoadDownloadLimit();
        m_transfers->CreateDownloads();
        m_wishlist->SetDownloader(&m_transfers->CreateWishDownloads());
        // A hit fetched by itself shows how its download ended.
        if (TDownloads* downloads = m_transfers->Downloads())
            connect(downloads, &TDownloads::DownloadChanged, m_wishlist.get(),
                    [this](const QString& state, const QString& localFile) {
                        m_wishlist->DownloadChanged(state, localFile);
                    });
        m_wishlist->Load(m_settings);

        m_firstStart->AskSoon();
        m_messages->StartTimer();
        m_ping->Start();
        m_transfers->StartTimers();
        m_chat->StartTimer();
    });
}

void AppCore::InitPages() {
    const TStartupData data = ::InitPages(DataFolder::FilePath("Quaver.dat"), m_ui);
    m_directory->SetServerAddress(data.ServerAddress);
    m_search->SetWebAddresses(m_directory->WebPage(), data.WebSearchBase);
}

void AppCore::Start() {
    if (m_startupDone || m_formShowRan) return;
    m_formShowRan = true;
    const bool completed = Guarded("FormShow", [&] {
        if (m_languages.LoadCurrent()) emit CaptionsChanged();
        // Now and then, never on the first run: would the user tell a friend?
        if (!m_firstRun && Random(20) == 0 && m_ui) m_firstStart->InviteFriend(*m_ui);

        m_transfers->CreateUploadServer();
        m_transfers->LoadUploadLimit();
        m_uploadPort = int(Random(10000)) + 5000;
        m_directory->SetUploadPort(m_uploadPort);
        m_transfers->StartUploadServer(m_uploadPort);

        emit WindowShown();
        CheckNewVersions();
        m_chat->LoadUglyWords();

        // A password made up now is not stored over a settings file set aside with the real one.
        m_directory->LoadLogin(!m_loginHeldAside);

        CreateUdp();
        m_reachability->Start(m_uploadPort);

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

void AppCore::CheckNewVersions() {
    // The prompts come later, from the answer; they go to whichever front end is set by then.
    ::CheckNewVersions(this, VersionSource(m_settings, m_directory->WebPage()),
                       [this] { return m_ui; });
}

void AppCore::CreateUdp() {
    m_search->OpenUdp();
    // The wishes' requests go out through the same sender, paced with the Search button's.
    TClientsReport* sender = m_search->UdpSender();
    m_wishlist->SetRequestChannel(sender, sender->BatchInterval());
    connect(sender, &TClientsReport::SearchStarted, m_wishlist.get(),
            &WishlistService::SetRunningSearch);
}

void AppCore::StartChat() {
    m_chat->SetUserInterface(m_ui);
    m_chat->SetNickName(m_directory->NickName().toUtf8());
    m_chat->SetChannelListUrl(m_directory->WebPage("/channels.txt"));
    m_chat->Client().SetLocalAddr(m_bindAddress.toUtf8());
    m_chat->StartChat();
}

void AppCore::ScanSharedFolder() {
    m_library.Scan(QDir::toNativeSeparators(m_directory->BaseDir()),
                   m_directory->NickName().toUtf8());
}

bool AppCore::Rescan() {
    if (m_directory->BaseDir().isEmpty()) return false;
    Guarded("Rescan", [&] { ScanSharedFolder(); });
    return true;
}

void AppCore::OnScanFinished(int songCount, int totalMB) {
    emit ScanFinished(songCount, totalMB);
    const bool ready = m_readyAfterScan;
    m_readyAfterScan = false;
    // A login that waited for the scan's counts goes out before Ready.
    const bool completed = m_directory->OnScanFinished();
    if (ready && completed && !m_terminating)
        emit Ready(m_uploadPort, m_search->ListeningUdpPort());
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void AppCore::Exit() {
    m_exiting = true;
    m_ping->Hold();
    // The chat must not reconnect while the program ends.
    m_chat->Stop();
    Guarded("Exit1Click", [&] { m_search->SaveFilters(); });
}

void AppCore::Close() {
    // Nothing is sent to the directory server: it forgets a client it no longer hears from.
    StopTimers();
    m_ping->Shutdown();
    m_chat->Stop();
    // The router's table is left as it was found.
    m_reachability->Stop();
    Guarded("FormClose", [&] { ::DeleteTempFiles(); });
    emit QuitRequested(0);
}

void AppCore::TerminateNow() {
    m_terminating = true;
    m_firstStart->Stop();
    StopTimers();
    m_reachability->Stop();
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
    m_firstStart->StopTimer();
}
