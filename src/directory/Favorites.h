#pragma once
// Favourite users, kept by nick in the settings section Favorites: "1" marks a favourite, "0" one
// taken off the list. Keys are never deleted.
#include "directory/OnlineUsers.h"

#include <QByteArray>
#include <QList>

class TIniFile;

class TFavorites {
public:
    explicit TFavorites(TIniFile& settings) : m_settings(settings) {}

    // Marks the nick. False (logged) when the nick cannot be a settings key (a "=", a leading
    // "[" or ";", a line break): it would be read back as another key.
    bool AddUserToFavorites(const QByteArray& nick);
    // Marks the user of that nick when it is online (a user seen in an old list is not).
    bool AddIfOnline(const QByteArray& nick, const TOnlineUsers& users);
    // Writes "0" for a nick that reads as a favourite; nothing for one that does not.
    void RemoveFavorite(const QByteArray& nick);
    bool IsFavorite(const QByteArray& nick) const;
    // The favourites among the users online, in directory order.
    QList<TOnlineUserPtr> Online(const TOnlineUsers& users) const;

    static const char* const Section; // "Favorites"

private:
    TIniFile& m_settings;
};
