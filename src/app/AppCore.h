#pragma once
// The composition root: owns the settings and every long-lived service of the client, connects
// them and runs the start-up and shutdown sequences. RunGui and RunHeadless each own one AppCore;
// a view (the window or the console) registers its UserInterface, answers the signals below and
// calls the services; nothing here needs a widget.
#include "app/FirstStartService.h"
#include "app/LanguageService.h"
#include "app/ReachabilityService.h"
#include "base/IniFile.h"
#include "directory/DirectoryService.h"
#include "extras/PingService.h"
#include "library/LibraryService.h"
#include "search/SearchService.h"
#include "transfer/TransferService.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TChatFrontEnd;
class TPrivateMessages;
class UserInterface;
class WishlistService;

class AppCore : public QObject {
    Q_OBJECT
public:
    explicit AppCore(QObject* parent = nullptr);
    ~AppCore() override;

    // --- set up by the view before Create ------------------------------------------------------
    // Also the front end of CallBrowser and ShellOpen while this core is alive.
    void SetUserInterface(UserInterface* ui);
    UserInterface* Ui() const { return m_ui; }
    // The --bind option; it wins over the setting Options BindAddress.
    void SetBindOption(const QString& address) { m_bindOption = address; }
    // Source of random numbers in 0..bound-1 (tests make the draws predictable).
    void SetRandomSource(std::function<quint32(quint32)> random) { m_random = std::move(random); }

    // --- start-up and shutdown -----------------------------------------------------------------
    // Reads the settings and the start-up data file, creates the lists and starts the timers.
    void Create();
    // The first showing of the main window: language, upload server, UDP, then either the login
    // dialog (NeedLogin) or chat, scan and login. Runs once; Ready follows in both cases.
    void Start();
    // The tray menu's Exit: Exiting := true, the chat stops and the search filters are saved.
    void Exit();
    // The window closes for good: timers stop, temp/ is emptied, QuitRequested(0).
    void Close();
    // The disclaimer's Exit: end at once, nothing is saved.
    void TerminateNow();
    void StopTimers();
    bool FirstRun() const { return m_firstRun; }
    bool StartupDone() const { return m_startupDone; }
    void SetStartupDone() { m_startupDone = true; } // the window came back from the tray
    bool Exiting() const { return m_exiting; }
    bool Terminating() const { return m_terminating; }
    int UploadPort() const { return m_uploadPort; }
    // The one local address every socket binds to; empty for all addresses.
    QString BindAddress() const { return m_bindAddress; }
    // Scans the shared folder again (the next keep-alive announces the new counts); false when
    // no shared folder is set yet. ScanFinished tells the end of the scan.
    bool Rescan();

    // --- the services --------------------------------------------------------------------------
    // The settings store, one for the whole run.
    TIniFile& Settings() { return m_settings; }
    const TIniFile& Settings() const { return m_settings; }
    // The questions of a start (language, disclaimer, tell a friend) and the language tables.
    FirstStartService& FirstStart() { return *m_firstStart; }
    LanguageService& Languages() { return m_languages; }
    // The song database and its scans.
    LibraryService& Library() { return m_library; }
    const LibraryService& Library() const { return m_library; }
    // The login and keep-alive, the users online, the favourites and the status line.
    DirectoryService& Directory() { return *m_directory; }
    const DirectoryService& Directory() const { return *m_directory; }
    // The Search button, the UDP sender and listener, the web search and the results.
    SearchService& Search() { return *m_search; }
    const SearchService& Search() const { return *m_search; }
    // The searches that keep looking.
    WishlistService& Wishlist() { return *m_wishlist; }
    // The upload server, the downloads, the files views and the transfer limits.
    TransferService& Transfers() { return *m_transfers; }
    const TransferService& Transfers() const { return *m_transfers; }
    // Round-trip times to the users online.
    PingService& Ping() { return *m_ping; }
    // The ports opened on the home router and the directory's check of this client's reach.
    ReachabilityService& Reachability() { return *m_reachability; }
    const ReachabilityService& Reachability() const { return *m_reachability; }

    // The chat (with its IRC client) and the private messages.
    TChatFrontEnd& Chat() { return *m_chat; }
    TPrivateMessages& Messages() { return *m_messages; }

signals:
    // The language table was (re)loaded: every translated caption should be set again.
    void CaptionsChanged();
    // Start reached the point where the window takes its caption, tray icon and Search tab.
    void WindowShown();
    // The start-up sequence has run (after the scan when it scans).
    void Ready(int uploadPort, int udpPort);
    // The program should end with this exit status.
    void QuitRequested(int exitCode);
    // The shared folder scan (on a worker thread): started, files seen so far now and then,
    // finished with the database that now answers searches.
    void ScanStarted();
    void ScanProgress(qint64 filesSeen);
    void ScanFinished(int songCount, int totalMB);

private:
    // Wiring between the services, made once by the constructor.
    void ConnectMessages();
    void ConnectLibrary();
    void ConnectPing();
    void ConnectWishlist();
    void ConnectTransfers();
    // Start-up steps.
    void InitPages();
    void CreateUdp();
    void CheckNewVersions();
    void StartChat();
    void ScanSharedFolder();
    void OnScanFinished(int songCount, int totalMB);
    quint32 Random(quint32 bound) const;

    UserInterface* m_ui = nullptr;
    std::function<quint32(quint32)> m_random;
    QString m_bindOption;
    QString m_bindAddress;
    bool m_firstRun = true;
    bool m_startupDone = false;
    bool m_formShowRan = false;
    bool m_exiting = false;
    bool m_terminating = false;
    // The settings file was set aside at start-up without the login's values.
    bool m_loginHeldAside = false;
    // Ready waits for the running scan.
    bool m_readyAfterScan = false;
    int m_uploadPort = 0;

    // Each after what it uses, so that it goes first: the wishes before the transfers that
    // download their hits, everything before the directory's users and the library's songs.
    TIniFile m_settings;
    LanguageService m_languages;
    LibraryService m_library;
    std::unique_ptr<DirectoryService> m_directory;
    std::unique_ptr<SearchService> m_search;
    std::unique_ptr<TChatFrontEnd> m_chat;
    std::unique_ptr<TPrivateMessages> m_messages;
    std::unique_ptr<PingService> m_ping;
    std::unique_ptr<TransferService> m_transfers;
    std::unique_ptr<WishlistService> m_wishlist;
    std::unique_ptr<FirstStartService> m_firstStart;
    // Last: it holds the directory and the search.
    std::unique_ptr<ReachabilityService> m_reachability;
};
