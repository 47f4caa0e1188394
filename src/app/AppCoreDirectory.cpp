// The composition root's part of the song database and of the directory service's wiring.
#include "app/AppCore.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/UserInterface.h"
#include "search/SearchResults.h"

#include <QDir>

// ---------------------------------------------------------------------------------------------
// Song database

void AppCore::ConnectLibrary() {
    connect(&m_library, &LibraryService::ScanStarted, this, [this] { emit ScanStarted(); });
    connect(&m_library, &LibraryService::ScanProgress, this,
            [this](qint64 filesSeen) { emit ScanProgress(filesSeen); });
    // The listener answers from the new database from now on; the users it checks stay.
    connect(&m_library, &LibraryService::SongsReplaced, this, [this](const TLocalSongs* songs) {
        m_search->SetSearchSources(songs, m_search->SearchUsers());
    });
    connect(&m_library, &LibraryService::ScanFinished, this, &AppCore::OnScanFinished);
}

void AppCore::ScanSharedFolder() {
    m_library.Scan(QDir::toNativeSeparators(m_directory->BaseDir()),
                   m_directory->NickName().toUtf8());
}

void AppCore::OnScanFinished(int songCount, int totalMB) {
    TellUnreadableFolders();
    emit ScanFinished(songCount, totalMB);
    const bool ready = m_readyAfterScan;
    m_readyAfterScan = false;
    // A login that waited for the scan's counts goes out before Ready.
    const bool completed = m_directory->OnScanFinished();
    if (ready && completed && !m_terminating)
        emit Ready(m_uploadPort, m_search->ListeningUdpPort());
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
    if (m_directory->BaseDir().isEmpty()) return false;
    try {
        ScanSharedFolder();
    } catch (...) {
        LogError("Rescan");
    }
    return true;
}

void AppCore::RescanIfFolderChanged() {
    // BaseDir always ends with a separator, as the database's folder does.
    const QString folder = QDir::toNativeSeparators(m_directory->BaseDir());
    const QByteArray nick = m_directory->NickName().toUtf8();
    if (m_library.Shares(folder)) {
        // Same folder: the songs stay, only the nick of the search answers may have changed.
        m_library.SetUserName(nick);
        return;
    }
    // The songs of the folder no longer shared are not offered while the new one is scanned.
    m_library.Withdraw();
    if (m_ui)
        m_ui->ShowMessage("Quaver will now scan the shared folder for MP3 files and build a "
                          "database. This may take several minutes. Please be patient.");
    m_library.Scan(folder, nick);
}

// ---------------------------------------------------------------------------------------------
// Directory

void AppCore::ConnectDirectory() {
    // A new shared folder is scanned before the login goes out, which then waits for the scan.
    connect(m_directory.get(), &DirectoryService::LoginApplied, this,
            &AppCore::RescanIfFolderChanged);
}

bool AppCore::AddResultUserToFavorites(const TSearchResultList& selected) {
    bool added = false;
    Guarded("AddToFavorites2Click", [&] {
        // The first result that has a user: web rows have none.
        for (const TSearchResultRef& r : selected) {
            if (!r || !r->User) continue;
            added = m_directory->AddOnlineUserToFavorites(r->User->Nick);
            return;
        }
    });
    return added;
}
