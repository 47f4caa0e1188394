#pragma once
// The wishes: searches kept and sent again by themselves, with their quality filters and
// whether their hits are downloaded without asking. Stored in Quaver.ini, section Wishlist: one
// numbered key per wish ("1" .. "20") holding query, min kb/s, min kHz, min speed index and
// "auto" or "manual", TAB-separated; "Fetched<n>" the songs wish n downloaded by itself (short
// hashes of name and size, comma-separated); "AutoDay" and "AutoCount" the day's automatic
// downloads.
#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QString>

class TIniFile;

struct TWish {
    QString Query;           // as typed; goes out as UTF-8, like the Search button's
    int MinBitrate = 0;      // kbit/s, 0 for none
    int MinFrequencyKHz = 0; // kHz, 0 for none
    int MinSpeed = 0;        // lowest connection type code of a user asked
    bool AutoDownload = false;
    // The songs this wish downloaded by itself, oldest first (FetchKey of name and size).
    QList<QByteArray> Fetched;

    bool SameSearch(const TWish& other) const {
        return Query == other.Query && MinBitrate == other.MinBitrate &&
               MinFrequencyKHz == other.MinFrequencyKHz && MinSpeed == other.MinSpeed;
    }
    // The settings line: query, min kb/s, min kHz, min speed, auto|manual, TAB-separated.
    QString Line() const;
    // False for a line that is not a wish (fields missing, numbers out of range, no query).
    static bool FromLine(const QString& line, TWish* wish);
    // The short key a downloaded song is remembered by.
    static QByteArray FetchKey(QByteArrayView fileName, QByteArrayView size);
};

struct TWishlistSettings {
    static constexpr int MaxWishes = 20;
    static constexpr int MaxAutoDownloadsPerDay = 10;
    // Each wish remembers this many of its downloads (the key holds at most 2047 bytes).
    static constexpr int MaxFetchedKept = 100;
    static constexpr const char* Section = "Wishlist";

    QList<TWish> Wishes;
    QDate AutoDay;     // the day AutoCount counts
    int AutoCount = 0; // automatic downloads started on AutoDay

    static TWishlistSettings Load(const TIniFile& store);
    // Writes every key of the section; keys of wishes no longer there are removed.
    void Save(TIniFile& store) const;
};
