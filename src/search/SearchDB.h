#pragma once
// Search results: one TSearchResult per song line a peer offered (or that a user's file list or
// a favourite holds), the list of the running search and the rows of the result list.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <memory>

class TOnlineUser;
// Records of users online are shared: a result keeps its user's record (address, upload port)
// even after the user has left the directory.
using TOnlineUserRef = std::shared_ptr<TOnlineUser>;

class TSearchResult {
public:
    TSearchResult() = default;
    // Parses a song line: full file name (wire form, "\" between folders), size, bit rate,
    // frequency, mode, separated by TAB. Bit rate and frequency that are not numbers are 0.
    TSearchResult(TOnlineUserRef user, QByteArrayView line);

    // The user who offers the file; null when the name was not found among the users online.
    TOnlineUserRef User;
    QByteArray FileName;  // without folder
    QByteArray Path;      // the folder part of the full name, ending with "\" (empty when none)
    QByteArray Size;      // decimal bytes, as sent
    qint32 Frequency = 0; // Hz
    qint32 Bitrate = 0;   // kbit/s
    bool Stereo = false;

    // The full wire file name, as the peer's upload server expects it.
    QByteArray FullName() const { return Path + FileName; }
    // The last folder name of Path ("Beatles" for C:\Music\Beatles\).
    QByteArray LastFolder() const;
};

using TSearchResultRef = std::shared_ptr<TSearchResult>;
using TSearchResultList = QList<TSearchResultRef>;
