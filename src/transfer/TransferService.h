#pragma once
// File transfer: the upload server with its sweep of stalled uploads, the download lists with
// the resume list and the wishes' automatic downloads, and the file lists of browsed users with
// the two files views of the Online Users and Favorites tabs.
//
// The users online (to find a nick, to know a favourite, the shared folder the uploads serve)
// come from the directory service; the person to ask, the settings store and the shared songs
// are handed in by the owner.
#include "base/SettingsRegistry.h"
#include "directory/OnlineUsers.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"
#include "transfer/FilesView.h"
#include "transfer/RateLimiter.h"
#include "transfer/TcpServer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class DirectoryService;
class THttpCli;
class TIniFile;
class TLocalSongs;
class TWishDownloader;
class TWishDownloads;
class UserInterface;

// The transfer limits, section General_Options MaxSimDownloadsIndex and MaxSimUploadsIndex (the
// configuration dialog's box indexes, each one less than its limit).
struct TransferSettings {
    int MaxSimDownloads = 3; // downloads running at once
    int MaxSimUploads = 3;   // uploads at once to one user

    static TransferSettings Load(const TIniFile& ini);
};

// The global speed limits in KB/s (1024 bytes), 0 for none: section Options DownloadLimit and
// UploadLimit.
struct SpeedLimits {
    int DownloadKBps = 0;
    int UploadKBps = 0;

    static SpeedLimits Load(const TIniFile& ini);
    // The largest limit taken; beyond it a transfer is not held back anyway.
    static constexpr int MaxKBps = Setting::kMaxKBps;
};

class TransferService : public QObject {
    Q_OBJECT
public:
    // settings: the limits, the save folder and the resume list's owner. directory: the users
    // online whose lists are browsed and who resume or fetch on arrival, the favourites, and the
    // shared folder the uploads serve from.
    TransferService(TIniFile& settings, DirectoryService& directory, QObject* parent = nullptr);
    ~TransferService() override;

    // Who is asked for a file name or a folder and told of a failed download; null for nobody.
    void SetUserInterface(UserInterface* ui);
    // The shared songs the wishes' downloads count as had already (null before the first scan).
    void SetSharedSongsQuery(std::function<const TLocalSongs*()> songs) {
        m_sharedSongs = std::move(songs);
    }

    // --- start-up ------------------------------------------------------------------------------
    // Creates the download lists (with the resume list) when not yet there and hands them the
    // settings, the person and the download limit as they stand.
    void CreateDownloads();
    // (Re)creates the wishes' automatic downloads over the download lists and the settings as
    // they stand now; the wishlist is handed the result.
    TWishDownloader& CreateWishDownloads();
    // Creates the upload server (and the download lists) when not yet there.
    void CreateUploadServer();
    // Opens the upload server on that port; failures are logged and the program goes on.
    void StartUploadServer(int port);
    // The minute's sweep of stalled uploads.
    void StartTimers() { m_stalledUploadsTimer.start(); }
    void StopTimers() { m_stalledUploadsTimer.stop(); }

    // --- limits --------------------------------------------------------------------------------
    const TransferSettings& Settings() const { return m_limits; }
    int MaxSimDownloads() const { return m_limits.MaxSimDownloads; }
    int MaxSimUploads() const { return m_limits.MaxSimUploads; }
    // The download limit as stored; the download lists take it when created.
    void LoadDownloadLimit();
    // The upload limit as stored, applied to the server at once.
    void LoadUploadLimit();
    // The uploads one user may run at once; the running server takes it now.
    void SetUploadLimit(int maxUploads);
    // The configuration dialog: both limits as stored, and its OK, which stores both; both apply
    // at once (running downloads over a lowered limit finish, the next ones wait).
    TransferSettings StoredLimits() const { return TransferSettings::Load(*m_settings); }
    void StoreLimits(const TransferSettings& limits);

    // --- speed limits and the save folder ------------------------------------------------------
    // The speed limits in force (as stored; applied at construction and by SetSpeedLimits).
    SpeedLimits Speeds() const { return m_speeds; }
    // Stores both limits (negative values count as 0, values above MaxKBps as MaxKBps) and applies
    // them at once to the transfers under way.
    void SetSpeedLimits(const SpeedLimits& limits);
    // The budgets every upload and every download take their bytes from.
    TRateLimiter& UploadRateLimiter() { return m_uploadRate; }
    TRateLimiter& DownloadRateLimiter() { return m_downloadRate; }
    // The download folder, Options SaveDir (empty when none was chosen).
    QString SaveDir() const;
    // Stores the folder (absolute, with a trailing "/") when it exists and this user may write in
    // it; otherwise *error says why and nothing changes.
    bool SetSaveDir(const QString& folder, QString* error = nullptr);

    // --- the lists -----------------------------------------------------------------------------
    // Null until created (CreateDownloads, CreateUploadServer).
    TTcpServer* UploadServer() const { return m_uploadServer.get(); }
    TDownloads* Downloads() const { return m_downloads.get(); }
    // The wishes' automatic downloads; null until CreateWishDownloads.
    TWishDownloader* WishDownloader() const;

    // --- downloads -----------------------------------------------------------------------------
    // A search hit or song line to download; an empty local file asks for one.
    TTcpDownload* Download(const TSearchResult& result, const QString& localFile);
    // The search results' double click, "Download Selected File(s)" and menu "Download" over
    // the chosen results (see DownloadResults).
    void DownloadChosenResults(const TSearchResultList& selected);

    // --- browsed file lists --------------------------------------------------------------------
    // The files views of the Online Users and Favorites tabs.
    TFilesViewModel& OnlineFilesModel() { return m_onlineFilesModel; }
    TFilesViewModel& FavoriteFilesModel() { return m_favoriteFilesModel; }
    QByteArray SelectedUserNick() const { return m_selectedUserNick; }
    QByteArray SelectedFavoriteNick() const { return m_selectedFavoriteNick; }
    // A user row was selected on the Online Users (or Favorites) tab: shows the user's files, or
    // fetches them when not known yet.
    void SelectUser(const QByteArray& nick, bool favorites);
    // Double click on a files view row (the first selected one).
    void DownloadFromFileList(bool favorites, int row);
    // "Download Selected File(s)" of a files view over its selected rows.
    void DownloadSelectedFiles(bool favorites, const QList<int>& rows);
    // Empties a files view whose user is no longer listed on its tab (gone offline, or no longer
    // a favourite).
    void ClearFilesOfUnlistedUsers();
    // Starts (or restarts) the fetch of a user's file list.
    void StartFileListFetch(const TOnlineUserPtr& user);

    // --- window messages -----------------------------------------------------------------------
    // Posted, never sent: the handlers run later from the event loop.
    void PostDownloadChanged();
    void PostUploadDone();

signals:
    // A user's file list arrived and was loaded (count song lines).
    void FilesArrived(const QByteArray& nick, int count);
    // A user's file list was not loaded for its size; text says so for the files view.
    void FilesRefused(const QByteArray& nick, const QString& text);
    // A web row's song is about to be requested: the owner sets the proxy as the settings stand.
    void PrepareWebRequest(THttpCli& http);

private:
    TFilesViewModel& FilesModel(bool favorites) {
        return favorites ? m_favoriteFilesModel : m_onlineFilesModel;
    }
    void WMDownloadChanged();
    void WMUploadDone();
    void CheckStalledUploads();

    TIniFile* m_settings;
    DirectoryService& m_directory;
    UserInterface* m_ui = nullptr;
    std::function<const TLocalSongs*()> m_sharedSongs;
    TransferSettings m_limits;
    SpeedLimits m_speeds;
    TRateLimiter m_uploadRate;
    TRateLimiter m_downloadRate;

    std::unique_ptr<TTcpServer> m_uploadServer;
    std::unique_ptr<TDownloads> m_downloads;
    TFilesViewModel m_onlineFilesModel;
    TFilesViewModel m_favoriteFilesModel;
    QByteArray m_selectedUserNick;
    QByteArray m_selectedFavoriteNick;
    QTimer m_stalledUploadsTimer;
    // After the download lists it adds to, so that it goes first.
    std::unique_ptr<TWishDownloads> m_wishDownloads;
};
