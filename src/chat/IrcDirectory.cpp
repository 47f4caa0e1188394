/*
 * Implements the directories declared in IrcDirectory.h. TUsers keeps each reference-counted user
 * record in a list and also in a hash keyed by the folded nick, so lookups stay fast. Each
 * TChannel member entry holds one reference to a record and gives it back to the TUsers the
 * channel was built with. TChannels owns its channels and deletes them on Delete, Clear or a
 * repeated Add. Channels must therefore be destroyed before that TUsers.
 */
#include "chat/IrcDirectory.h"

#include "chat/IrcLine.h"

namespace {
// Index, Unindex and Get all fold through this one function, so a nick differing only in letter
// case reaches the same bucket.
QByteArray Folded(const QByteArray& nick) {
    return nick.toLower();
}
} // namespace

TUsers::~TUsers() {
    Clear();
}

void TUsers::Index(TUser* user) {
    m_byNick[Folded(user->Nick)].append(user);
}

void TUsers::Unindex(TUser* user) {
    const auto it = m_byNick.find(Folded(user->Nick));
    if (it == m_byNick.end()) return;
    it->removeOne(user);
    // Empty buckets are erased so that Get never calls first() on an empty list.
    if (it->isEmpty()) m_byNick.erase(it);
}

TUser* TUsers::Add(const QByteArray& nick, const QByteArray& host) {
    // A known nick shares its record. For example, Add("Bob") and then Add("bob") return one
    // record with RefCount 2, and it takes two Release calls to free it.
    if (TUser* known = Get(nick)) {
        if (!host.isEmpty() && host != known->Host) known->Host = host;
        ++known->RefCount;
        return known;
    }
    auto* user = new TUser;
    user->Owner = m_owner;
    user->Nick = nick;
    user->Host = host;
    m_users.append(user);
    Index(user);
    return user;
}

void TUsers::Release(TUser* user) {
    if (!user) return;
    if (--user->RefCount > 0) return;
    // An unlisted record is still deleted; only the index step is skipped.
    if (m_users.removeOne(user)) Unindex(user);
    delete user;
}

TUser* TUsers::Get(const QByteArray& nick) const {
    const auto it = m_byNick.constFind(Folded(nick));
    // With several records under one folded nick, the earliest listed wins; later ones are reached
    // only once it is unindexed.
    return it == m_byNick.cend() ? nullptr : it->first();
}

void TUsers::Rename(TUser* user, const QByteArray& nick) {
    // An unlisted record only changes its nick; the index is left alone.
    if (!m_users.contains(user)) {
        user->Nick = nick;
        return;
    }
    Unindex(user);
    user->Nick = nick;
    Index(user);
}

void TUsers::Clear() {
    // Every record is freed whatever its RefCount, so pointers held elsewhere dangle afterwards.
    const QList<TUser*> users = std::exchange(m_users, {});
    m_byNick.clear();
    qDeleteAll(users);
}

TChannel::TChannel(TIRCClient* owner, const QByteArray& name, TUsers* users,
                   TChannelUpdate onUpdate)
    : m_owner(owner), m_name(name), m_users(users), m_onUpdate(std::move(onUpdate)) {}

TChannel::~TChannel() {
    const QList<TMember> members = std::exchange(m_members, {});
    m_present.clear();
    // Each entry gives back exactly the one reference it adopted in AddMember.
    for (const TMember& m : members)
        m_users->Release(m.User);
}

void TChannel::Report(TChannelUpdateType type, TUser* user, int info) {
    if (m_onUpdate) m_onUpdate(this, type, user, info);
}

void TChannel::SetTopic(const QByteArray& topic) {
    m_topic = topic;
    Report(cuTopic, nullptr, 0);
}

void TChannel::SetModes(int modes) {
    if (modes == m_modes) return;
    m_modes = modes;
    Report(cuModes, nullptr, 0);
}

void TChannel::SetLimit(int limit) {
    m_limit = limit;
    Report(cuModes, nullptr, 0);
}

void TChannel::SetKey(const QByteArray& key) {
    m_key = key;
    Report(cuModes, nullptr, 0);
}

int TChannel::IndexOfMember(const QByteArray& nick) const {
    // Members hold the record the directory lists under their nick.
    return IndexOfUser(m_users->Get(nick));
}

int TChannel::IndexOfUser(const TUser* user) const {
    // The set answers the common "not a member" case without scanning the list.
    if (!m_present.contains(user)) return -1;
    for (int i = 0; i < m_members.size(); ++i) {
        if (m_members.at(i).User == user) return i;
    }
    return -1;
}

int TChannel::AddMember(TUser* user, int flags, bool reportJoin) {
    m_members.append({user, flags});
    m_present.insert(user);
    // This is the index passed as Info with cuJoin; it is the last position.
    const int index = int(m_members.size()) - 1;
    if (reportJoin) Report(cuJoin, user, index);
    return index;
}

void TChannel::RemoveMember(int index, TChannelUpdateType why) {
    if (index < 0 || index >= m_members.size()) return;
    TUser* user = m_members.at(index).User;
    Report(why, user, index);
    // The report may have changed the list; remove by identity.
    const int now = IndexOfUser(user);
    // If the report's handler already removed this member, nothing is released a second time.
    if (now < 0) return;
    m_members.removeAt(now);
    m_present.remove(user);
    m_users->Release(user);
}

void TChannel::SetMemberFlags(int index, int flags) {
    if (index < 0 || index >= m_members.size()) return;
    m_members[index].Flags = flags;
    Report(cuMemberFlags, m_members.at(index).User, flags);
}

void TChannel::ReportRenamed(int index) {
    if (index < 0 || index >= m_members.size()) return;
    Report(cuRename, m_members.at(index).User, index);
}

void TChannel::ReportNames() {
    Report(cuNames, nullptr, 0);
}

TChannels::~TChannels() {
    Clear();
}

int TChannels::IndexOf(const QByteArray& name) const {
    for (int i = 0; i < m_channels.size(); ++i) {
        // A linear scan; the first channel whose name matches is used.
        if (IrcSameName(m_channels.at(i)->Name(), name)) return i;
    }
    return -1;
}

TChannel* TChannels::Add(const QByteArray& name, TChannelUpdate onUpdate) {
    Delete(name);
    auto* channel = new TChannel(m_owner, name, m_users, std::move(onUpdate));
    m_channels.append(channel);
    return channel;
}

TChannel* TChannels::Get(const QByteArray& name) const {
    const int i = IndexOf(name);
    return i < 0 ? nullptr : m_channels.at(i);
}

void TChannels::Delete(const QByteArray& name) {
    const int i = IndexOf(name);
    if (i < 0) return;
    // Deleting the channel releases its members' references into the user directory.
    delete m_channels.takeAt(i);
}

void TChannels::Clear() {
    const QList<TChannel*> channels = std::exchange(m_channels, {});
    qDeleteAll(channels);
}
