#pragma once
// The composition root: owns the settings and every long-lived service of the client, connects
// them and runs the start-up and shutdown sequences. RunGui and RunHeadless each own one AppCore;
// a view (the window or the console) registers its UserInterface, answers the signals below and
// calls the services; nothing here needs a widget.
#include "app/FirstStartService.h"
#include "app/LanguageService.h"
#include "base/IniFile.h"
#include "directory/DirectoryService.h"
#include "extras/PingService.h"
#include "library/LibraryService.h"
#include "library/LocalSongs.h"
#include "search/SearchService.h"
#include "transfer/TransferService.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TChatFrontEnd;
class TPrivateMessages;
class UserInterface;
class TLocalSongs;
class WishlistService;

class AppCore : public QObject {
    Q_OBJECT
public:
    static const char* const Caption;     // "Orlo's Quaver 4.0"
    static const char* const ProgramName; // "Orlo's Quaver"
    static const char* const Version;     // "4.0"
    static constexpr int DefaultUdpPort = SearchService::DefaultUdpPort;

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

    // --- start-up ------------------------------------------------------------------------------
    // Reads the settings and the start-up data file, creates the lists and starts the timers.
    void Create();
    // The first showing of the main window: language, upload server, UDP, then either the login
    // dialog (NeedLogin) or chat, scan and login. Runs once; Ready follows in both cases.
    void Start();

    // --- shutdown ------------------------------------------------------------------------------
    // The tray menu's Exit: Exiting := true, the chat stops and the search filters are saved.
    void Exit();
    // The window closes for good: timers stop, temp/ is emptied, QuitRequested(0).
    void Close();
    // The disclaimer's Exit: end at once, nothing is saved.
    void TerminateNow();
    bool Terminating() const { return m_terminating; }

    // --- the questions of a start and the language ------------------------------------------
    FirstStartService& FirstStart() { return *m_firstStart; }
    LanguageService& Languages() { return m_languages; }
    const LanguageService& Languages() const { return m_languages; }

    // --- the data model ------------------------------------------------------------------------
    // The settings store, one for the whole run.
    TIniFile& Settings() { return m_settings; }
    const TIniFile& Settings() const { return m_settings; }
    QString ProgramDir() const { return m_programDir; }
    bool FirstRun() const { return m_firstRun; }
    bool StartupDone() const { return m_startupDone; }
    void SetStartupDone() { m_startupDone = true; } // the window came back from the tray
    bool Exiting() const { return m_exiting; }
    int UploadPort() const { return m_uploadPort; }
    QString UploadPortText() const { return QString::number(m_uploadPort); }
    // The one local address every socket binds to; empty for all addresses.
    QString BindAddress() const { return m_bindAddress; }
    // Round-trip measurements to the users online; its results reach the lists by the wiring.
    PingService& Ping() { return *m_ping; }
    // The chat front end (with its IRC client) and the private messages.
    TChatFrontEnd& Chat() { return *m_chat; }
    TPrivateMessages& Messages() { return *m_messages; }

    // The peer search: the Search button, the UDP sender and listener, the web search engines,
    // the results and the search page's stored choices.
    SearchService& Search() { return *m_search; }
    const SearchService& Search() const { return *m_search; }

    // Scans the shared folder again (the next keep-alive announces the new counts); false when
    // no shared folder is set yet. The scan runs on a worker thread: ScanFinished tells its end.
    bool Rescan();
    // The song database and its scans.
    LibraryService& Library() { return m_library; }
    const LibraryService& Library() const { return m_library; }

    // Songs shared (as the login announces them) and shared megabytes.
    int SongCount() const { return m_library.SongCount(); }
    int TotalMB() const { return m_library.TotalMB(); }
    // Null until the first scan of the shared folder has finished.
    const TLocalSongs* LocalSongs() const { return m_library.Songs(); }

    // The directory server's login and keep-alive, the users online, the favourites, the login
    // dialog and the status line.
    DirectoryService& Directory() { return *m_directory; }
    const DirectoryService& Directory() const { return *m_directory; }

    void StopTimers();

    // --- transfers: upload server, downloads, browsed file lists ---------------------------------
    // The upload server, the download lists with the resume list, the files views of the Online
    // Users and Favorites tabs and the transfer limits.
    TransferService& Transfers() { return *m_transfers; }
    const TransferService& Transfers() const { return *m_transfers; }

    // --- wishlist ------------------------------------------------------------------------------
    // The searches that keep looking; exists from construction on, its wishes loaded by Create.
    WishlistService& Wishlist() { return *m_wishlist; }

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
    // Start-up steps.
    void InitPages();
    void CreateUdp();
    void CheckNewVersions();
    void StartChat();
    void ScanSharedFolder();
    void OnScanFinished(int songCount, int totalMB);
    // Wiring between the services, made once by the constructor.
    void ConnectMessages();
    void ConnectLibrary();
    void ConnectPing();
    void ConnectWishlist();
    void ConnectTransfers();

    quint32 Random(quint32 bound) const;

    UserInterface* m_ui = nullptr;
    TIniFile m_settings;
    std::function<quint32(quint32)> m_random;

    QString m_programDir;
    bool m_firstRun = true;
    bool m_startupDone = false;
    bool m_formShowRan = false;
    bool m_exiting = false;
    bool m_terminating = false;
    int m_uploadPort = 0;
    // The settings file was set aside at start-up without the login's values.
    bool m_loginHeldAside = false;
    QString m_bindOption;
    QString m_bindAddress;
    LanguageService m_languages;

    std::unique_ptr<TChatFrontEnd> m_chat;
    std::unique_ptr<TPrivateMessages> m_messages;
    LibraryService m_library;
    // After the library it announces the songs of; before the services that read its users.
    std::unique_ptr<DirectoryService> m_directory;
    // After the directory whose users it searches.
    std::unique_ptr<SearchService> m_search;
    // After the settings and the users it reads.
    std::unique_ptr<PingService> m_ping;
    // Ready waits for the running scan.
    bool m_readyAfterScan = false;

    // After the directory whose users it browses and resumes.
    std::unique_ptr<TransferService> m_transfers;

    std::unique_ptr<WishlistService> m_wishlist;
    // After the directory whose web pages it names.
    std::unique_ptr<FirstStartService> m_firstStart;
};
