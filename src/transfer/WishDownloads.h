#pragma once
// Automatic downloads of the wishes' hits: the client's download list, without a dialog, into
// the save folder (settings Options SaveDir, else the home folder the save dialog would start
// in). A song is had already when a file of its name and size is in the save folder, in the
// shared songs, in the download list or on the resume list.
#include "search/WishlistService.h"

#include <functional>

class TDownloads;
class TIniFile;
class TLocalSongs;

class TWishDownloads : public TWishDownloader {
public:
    TWishDownloads(TDownloads& downloads, TIniFile& settings,
                   std::function<const TLocalSongs*()> sharedSongs);

    bool AlreadyHave(const QByteArray& fileName, const QByteArray& size) override;
    bool StartDownload(const TSearchResult& hit, QString* localFile = nullptr) override;

    // The folder automatic downloads go to, with a trailing "/".
    QString SaveFolder() const;

private:
    TDownloads& m_downloads;
    TIniFile& m_settings;
    std::function<const TLocalSongs*()> m_sharedSongs;
};
