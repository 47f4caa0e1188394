/*
 * Turns search results into downloads. DownloadSourceOf copies the result's file fields and link
 * and, when it has a user, that user's decoded nick, address, port and connection type.
 * DownloadResults keeps results with a user or a web link. A single one goes to Download with no
 * local name. For several, it asks the interface once for a folder, starting at the SaveDir
 * setting, and makes one download per result under a name from TargetIn.
 */
#include "transfer/ResultDownloads.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/SettingsRegistry.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "directory/OnlineUsers.h"

TDownloadSource DownloadSourceOf(const TSearchResult& result) {
    TDownloadSource s;
    if (result.User)
        s.User = {DecodeFileText(result.User->Nick), result.User->IP, result.User->Port,
                  result.User->ConnType};
    s.FileName = result.FileName;
    s.Path = result.Path;
    s.Size = QString::fromLatin1(result.Size);
    s.Url = result.Link;
    s.Bitrate = result.Bitrate;
    return s;
}

QList<TTcpDownload*> DownloadResults(TDownloads& downloads, const TSearchResultList& results) {
    QList<TTcpDownload*> made;
    try {
        TSearchResultList peers;
        for (const TSearchResultRef& r : results)
            if (r && (r->User || r->IsWeb())) peers.append(r);
        // With no usable result nothing is asked and an empty list is returned.
        if (peers.isEmpty()) return made;
        if (peers.size() == 1) {
            if (TTcpDownload* d = downloads.Download(DownloadSourceOf(*peers.first()), QString()))
                made.append(d);
            return made;
        }
        UserInterface* ui = downloads.Ui();
        if (!ui) return made;
        const TIniFile* settings = downloads.Settings();
        const QString start = settings ? settings->ReadString(Setting::SaveDir.Section,
                                                              Setting::SaveDir.Key, QString())
                                       : QString();
        const QString folder = ui->AskFolder(QStringLiteral("Select a folder"), start);
        // An empty folder answer makes no downloads.
        if (folder.isEmpty()) return made;
        for (const TSearchResultRef& r : peers) {
            // Each name is looked at after the downloads before it were made, so two results of
            // one name do not write into one file.
            const QString local = downloads.TargetIn(folder, DownloadSourceOf(*r));
            if (local.isEmpty()) continue;
            if (TTcpDownload* d = downloads.Download(DownloadSourceOf(*r), local)) made.append(d);
        }
    } catch (...) {
        // Any exception ends the loop, and the downloads made before it are still returned.
        LogError("Button_DownloadClick");
    }
    return made;
}
