/*
 * Parses directory list lines and keeps the online users in a std::list in arrival order, with
 * hashes from nick and from address to the list positions of their records. SplitUserLine cuts a
 * line into views, MakeRecord converts and checks them, and ParseUserLine, AddUser and ApplyChange
 * build on both. Append and Remove are the only places that change the list and both hashes
 * together, and they emit the per-record signals. Users() serves a QList snapshot that Append
 * extends while it is valid, that Remove marks stale, and that Users() rebuilds on demand.
 */
#include "directory/OnlineUsers.h"

#include <QStringList>

#include <algorithm>

const QStringList& ConnectionTypeNames() {
    static const QStringList names = {"Don't Know", "14.4k", "28.8k", "56.6k", "ISDN 56k",
                                      "ISDN 128k",  "Cable", "DSL",   "T1",    "T3"};
    return names;
}

QString ConnectionTypeName(int code) {
    const QStringList& names = ConnectionTypeNames();
    // Example: code 7 gives "DSL"; -1 or 10 give an empty text.
    return code >= 0 && code < names.size() ? names[code] : QString();
}

// Example: "X#nick#r#ip#10#20#6699#7" gives Nick "nick", SongCount "10", SharedMB "20", Port
// "6699" and ConnType '7'. "a#b" gives six empty fields and ConnType 'b', since a missing "#" cuts
// nothing from rest.
bool SplitUserLine(QByteArrayView line, TUserLineFields* f) {
    QByteArrayView rest = line;
    // The marker: everything up to and including the first "#" (nothing when there is none).
    qsizetype hash = rest.indexOf('#');
    if (hash >= 0) rest = rest.sliced(hash + 1);

    QByteArrayView* fields[] = {&f->Nick,      &f->Reserved, &f->IP,
                                &f->SongCount, &f->SharedMB, &f->Port};
    for (QByteArrayView* field : fields) {
        hash = rest.indexOf('#');
        if (hash < 0) {
            // No further "#": the field is empty and nothing is cut.
            *field = QByteArrayView();
            continue;
        }
        *field = rest.first(hash);
        rest = rest.sliced(hash + 1);
    }
    // This runs for removal lines too, so a removal also needs a character after the sixth field.
    if (rest.isEmpty()) return false;
    f->ConnType = rest.front();
    return true;
}

bool IsRemovalLine(QByteArrayView line) {
    const qsizetype gt = line.indexOf('>');
    const qsizetype hash = line.indexOf('#');
    // Without any "#" there is no nick to remove: such a line is not a removal.
    return gt >= 0 && hash >= 0 && gt < hash;
}

namespace {

bool ToCount(QByteArrayView text, qint32* value) {
    bool ok = false;
    // The value is used only when ok is set, so a field that is not decimal text fails instead of
    // becoming a count.
    const int v = text.toInt(&ok, 10);
    if (ok) *value = v;
    return ok;
}

bool MakeRecord(const TUserLineFields& f, TOnlineUser* u) {
    qint32 songs = 0, mb = 0;
    if (!ToCount(f.SongCount, &songs) || !ToCount(f.SharedMB, &mb)) return false;
    // Every check comes before the first write, so false leaves *u untouched.
    if (f.ConnType < '0' || f.ConnType > '9') return false;
    u->Nick = f.Nick.toByteArray();
    u->Reserved = f.Reserved.toByteArray();
    u->IP = QString::fromLatin1(f.IP);
    u->Port = QString::fromLatin1(f.Port);
    u->SongCount = songs;
    u->SharedMB = mb;
    // The digit becomes its code: '7' gives 7.
    u->ConnType = f.ConnType - '0';
    return true;
}

} // namespace

bool ParseUserLine(QByteArrayView line, TOnlineUser* user) {
    TUserLineFields f;
    if (!SplitUserLine(line, &f)) return false;
    // The line is parsed into a local, so a failing line leaves *user as it was.
    TOnlineUser parsed;
    if (!MakeRecord(f, &parsed)) return false;
    *user = std::move(parsed);
    return true;
}

TOnlineUsers::TOnlineUsers(QObject* parent) : QObject(parent) {}

TOnlineUsers::~TOnlineUsers() = default;

bool TOnlineUsers::AddUser(QByteArrayView line) {
    auto user = std::make_shared<TOnlineUser>();
    if (!ParseUserLine(line, user.get())) return false;
    Append(std::move(user));
    return true;
}

bool TOnlineUsers::ApplyChange(QByteArrayView line) {
    TUserLineFields f;
    if (!SplitUserLine(line, &f)) return false;
    const bool removal = IsRemovalLine(line);
    TOnlineUserPtr user;
    if (!removal) {
        // Converted before anything is taken out, so a bad line leaves the directory as it was.
        user = std::make_shared<TOnlineUser>();
        if (!MakeRecord(f, user.get())) return false;
    }
    // Only the first record of the nick is replaced; further records of the same nick from AddUser
    // stay.
    const auto found = m_byNick.constFind(f.Nick.toByteArray());
    const bool listed = found != m_byNick.cend() && !found->isEmpty();
    // The iterator is copied into Remove's parameter before Remove erases the hash entry it was
    // read from.
    if (listed) Remove(found->first());
    if (user) {
        const TOnlineUserPtr added = user; // kept alive should a hook clear the directory
        Append(std::move(user));
        // A nick that had no record counts as coming online; a listed user whose values change
        // gets UserRemoved, then UserAdded, and no UserCameOnline.
        if (!listed) emit UserCameOnline(added);
    }
    return true;
}

void TOnlineUsers::Append(TOnlineUserPtr user) {
    const auto it = m_order.insert(m_order.end(), std::move(user));
    // Positions grow at the back, so first() is the earliest record, which FindByNick and FindByIP
    // return; std::list iterators stay valid while other records are erased.
    m_byNick[(*it)->Nick].append(it);
    m_byIP[(*it)->IP].append(it);
    // Kept up to date as records arrive: copying 100,000 records at the end of a list would
    // hold up the window.
    if (m_snapshotValid) m_snapshot.append(*it);
    const TOnlineUserPtr added = *it; // kept alive should a hook clear the directory
    emit ResumeUserHook(added);
    emit UserAdded(added);
}

void TOnlineUsers::Remove(Order::iterator it) {
    const TOnlineUserPtr user = *it;
    // Takes exactly this position out of the key's entry and drops the key once it is empty, so
    // the next record of the same nick or address becomes first().
    auto unindex = [&it](auto& index, const auto& key) {
        auto entry = index.find(key);
        if (entry == index.end()) return;
        const auto pos = std::find(entry->begin(), entry->end(), it);
        if (pos != entry->end()) entry->erase(pos);
        if (entry->isEmpty()) index.erase(entry);
    };
    unindex(m_byNick, user->Nick);
    unindex(m_byIP, user->IP);
    m_order.erase(it);
    // An erase from the middle is not mirrored in the QList, so the next Users() rebuilds it.
    m_snapshotValid = false;
    emit UserRemoved(user);
}

void TOnlineUsers::Clear() {
    m_byNick.clear();
    m_byIP.clear();
    m_order.clear();
    m_snapshot.clear();
    // An empty snapshot matches the empty list, so it stays valid and later Appends extend it.
    m_snapshotValid = true;
    emit ListChanged();
}

void TOnlineUsers::Reserve(qsizetype records) {
    m_byNick.reserve(records);
    m_byIP.reserve(records);
    // Only a valid snapshot is grown; a stale one is rebuilt at full size anyway.
    if (m_snapshotValid) m_snapshot.reserve(m_snapshot.size() + records);
}

void TOnlineUsers::ListApplied() {
    emit ListChanged();
}

const QList<TOnlineUserPtr>& TOnlineUsers::Users() const {
    // The snapshot and its flag are mutable, so this const reader can rebuild them.
    if (!m_snapshotValid) {
        m_snapshot.clear();
        m_snapshot.reserve(qsizetype(m_order.size()));
        for (const TOnlineUserPtr& u : m_order)
            m_snapshot.append(u);
        m_snapshotValid = true;
    }
    return m_snapshot;
}

TOnlineUserPtr TOnlineUsers::FindByNick(QByteArrayView nick) const {
    // The hash is keyed by an owning QByteArray, so the view is copied for the lookup.
    const auto found = m_byNick.constFind(nick.toByteArray());
    if (found == m_byNick.cend() || found->isEmpty()) return {};
    return *found->first();
}

TOnlineUserPtr TOnlineUsers::FindByIP(const QString& address) const {
    const auto found = m_byIP.constFind(address);
    if (found == m_byIP.cend() || found->isEmpty()) return {};
    return *found->first();
}

QByteArray TOnlineUsers::GetNickByIP(const QString& address) const {
    const TOnlineUserPtr u = FindByIP(address);
    // An address with no record gives "Unknown".
    return u ? u->Nick : QByteArrayLiteral("Unknown");
}

void TOnlineUsers::FetchFileList(const TOnlineUserPtr& user) {
    if (user) emit FileListFetchHook(user);
}
