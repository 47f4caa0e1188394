/*
 * Keeps favourite users as true or false keys of the Favorites settings section, one key per nick;
 * Online matches the true keys against the directory's users.
 */
#include "directory/Favorites.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"

#include <QSet>

const char* const TFavorites::Section = "Favorites";

bool TFavorites::AddUserToFavorites(const QByteArray& nick) {
    const QString key = QString::fromUtf8(nick);
    // An empty nick, or one the store cannot hold as a key, is refused before anything is written.
    if (nick.isEmpty() || !TIniFile::CanStoreKey(key)) {
        LogError("AddUserToFavorites");
        return false;
    }
    m_settings.WriteBool(Section, key, true);
    // A failed write is logged and reported as false.
    if (m_settings.LastWriteOk()) return true;
    LogError("AddUserToFavorites");
    return false;
}

bool TFavorites::AddIfOnline(const QByteArray& nick, const TOnlineUsers& users) {
    const TOnlineUserPtr user = users.FindByNick(nick);
    return user && AddUserToFavorites(user->Nick);
}

void TFavorites::RemoveFavorite(const QByteArray& nick) {
    // Only a nick that reads true is overwritten, so an unmarked nick never gains a key.
    if (IsFavorite(nick)) m_settings.WriteBool(Section, QString::fromUtf8(nick), false);
}

bool TFavorites::IsFavorite(const QByteArray& nick) const {
    const QString key = QString::fromUtf8(nick);
    return TIniFile::CanStoreKey(key) && m_settings.ReadBool(Section, key, false);
}

QList<TOnlineUserPtr> TFavorites::Online(const TOnlineUsers& users) const {
    QList<TOnlineUserPtr> out;
    // One read of the section instead of one lookup per user online.
    // Keys compare as the settings store compares them: A-Z like a-z, every other byte exactly.
    QSet<QByteArray> marked;
    for (const QString& key : m_settings.ReadSection(Section))
        if (m_settings.ReadBool(Section, key, false)) marked.insert(key.toUtf8().toLower());
    // With nothing marked, the users online are not walked.
    if (marked.isEmpty()) return out;
    for (const TOnlineUserPtr& u : users.Users())
        if (marked.contains(u->Nick.toLower())) out.append(u);
    return out;
}
