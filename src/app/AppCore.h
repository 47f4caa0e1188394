#pragma once
// The composition root: owns the settings and every long-lived service of the client, holds the
// main window's data model and runs the start-up and shutdown sequences. A view (the window or the
// console) owns one AppCore, registers its UserInterface and answers the signals below; nothing
// here needs a widget.
#include "base/IniFile.h"
#include "directory/DirectoryService.h"
#include "extras/PingService.h"
#include "library/LibraryService.h"
#include "library/LocalSongs.h"
#include "search/SearchService.h"
#include "transfer/TransferService.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class TChatFrontEnd;
class TPrivateMessages;
class UserInterface;
class TLocalSongs;
class WishlistService;

// Window position and list-view column widths, restored at start and saved by the tray's Exit.
struct WindowLayout {
    int Left = 1;
    int Top = 1;
    int Width = 630;
    int Height = 470;
    QMap<QString, int> Columns; // settings section Columns: "Res0" .. "FaF4", "OnlPanel", ...
};

// Every key of the settings section Columns with its default width, in file order.
const QList<QPair<QString, int>>& ColumnDefaults();

// The configuration dialog's three settings.
struct Configuration {
    bool AllowPing = false;
    int MaxSimDownloadsIndex = 2; // downloads allowed = index + 1
    int MaxSimUploadsIndex = 2;   // uploads allowed per user = index + 1
};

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
    // The one-shot first-run step one second after start: language choice and disclaimer.
    void AskFirstStartQuestions();
    // Position, size and column widths stored in the settings (defaults where absent).
    WindowLayout ReadLayout() const;

    // --- shutdown ------------------------------------------------------------------------------
    // The tray menu's Exit: Exiting := true and the layout and search filters are saved. The
    // console has no window and passes no layout.
    void Exit(const WindowLayout* layout);
    // The window closes for good: timers stop, temp/ is emptied, QuitRequested(0).
    void Close();
    // The disclaimer's Exit: end at once, nothing is saved.
    void TerminateNow();
    bool Terminating() const { return m_terminating; }

    // --- configuration dialog ------------------------------------------------------------------
    Configuration ReadConfiguration() const;
    // Writes the three keys; the upload limit applies at once, the download limit at next start.
    void ApplyConfiguration(const Configuration& config);

    // --- language ------------------------------------------------------------------------------
    // Names of Language/*.txt in the data folder, without ".txt", sorted without case.
    QStringList LanguageNames() const;
    // The language dialog's OK: store the name and load its table. False (logged) when the file
    // cannot be read; the setting then names it but the table is unchanged.
    bool SelectLanguage(const QString& name);
    // Loads the current table from the setting General Language; false (logged) on failure.
    bool LoadCurrentLanguage();
    QString LanguageName() const;

    // --- disclaimer ----------------------------------------------------------------------------
    QString DisclaimerText() const;
    void AcceptTerms();

    // --- the maker's web pages, all on the directory server's web server ------------------------
    QString WebPage(const QString& path = QString()) const;
    QString SupportMail() const;
    QString TellAFriendUrl() const;

    // --- the data model ------------------------------------------------------------------------
    TIniFile& Settings() { return *m_settings; }
    const TIniFile& Settings() const { return *m_settings; }
    QString ProgramDir() const { return m_programDir; }
    bool FirstRun() const { return m_firstRun; }
    bool StartupDone() const { return m_startupDone; }
    void SetStartupDone() { m_startupDone = true; } // the window came back from the tray
    bool Exiting() const { return m_exiting; }
    QString WebSearchData() const { return m_webSearchData; }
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
    // The search results' menu "Add To Favorites": the first chosen result's user, when that
    // user is still online. False when nobody was added.
    bool AddResultUserToFavorites(const TSearchResultList& selected);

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
    // First-run dialogs, shown modally by the window.
    void ShowLanguageDialog();
    void ShowDisclaimer();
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
    void ReadGeneralOptions();
    void MaybeAskTellAFriend();

    // Places where the services of later work are created and started.
    void CreateGameState();
    void PrepareZipService();
    void CreateUdp();
    void LoadChatWordFilter();
    void CheckNewVersions();
    void StartChat();
    void ConnectLibrary();
    void ScanSharedFolder();
    void RescanIfFolderChanged();
    void ConnectDirectory();
    void OnScanFinished(int songCount, int totalMB);
    void ConnectTransfers();

    quint32 Random(quint32 bound) const;

    UserInterface* m_ui = nullptr;
    std::unique_ptr<TIniFile> m_settings;
    std::function<quint32(quint32)> m_random;

    QString m_programDir;
    bool m_firstRun = true;
    bool m_startupDone = false;
    bool m_formShowRan = false;
    bool m_exiting = false;
    bool m_terminating = false;
    QString m_webSearchData;
    int m_uploadPort = 0;
    // The settings file was set aside at start-up without the login's values.
    bool m_loginHeldAside = false;
    // Folders already told as unreadable in this run.
    QSet<QString> m_toldUnreadableFolders;
    void TellUnreadableFolders();
    QString m_bindOption;
    QString m_bindAddress;
    QString m_languageName;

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

    QTimer m_delayInitTimer;
};
