/*
 * Keeps every announced user as an Entry owned by m_entries under its nick, threaded by stored
 * iterators through m_byChange (order of last change), m_bySeen (online users, order of last
 * announce) and m_offline (order of leaving). Each change takes the next sequence number and is
 * appended to m_deflated, so a client with a recent saved position gets only what changed after
 * it. The full list is served as cached text or as its own deflated blocks, both rebuilt when
 * stale. Expire takes users unseen for expireMs offline and forgets those offline for retainMs.
 */
#include "OnlineDirectory.h"

#include "library/ZipService.h"

#include <cstring>

struct OnlineDirectory::Entry {
    UserAnnounce user;
    QByteArray line; // the list line without its marker, line break included
    bool online = false;
    quint64 changeSequence = 0;
    // The sequence this client was last brought up to; none until its first answer.
    bool hasPosition = false;
    quint64 position = 0;
    qint64 lastSeenMs = 0;
    qint64 offlineSinceMs = 0;
    quint64 listNumber = 0; // its line's number in the list blocks; 0 when it has none
    QByteArray sessionCheck;
    // changeIt is always set; seenIt is valid only while online and offlineIt only while offline,
    // letting splice and erase work in constant time.
    EntryList::iterator changeIt;
    EntryList::iterator seenIt;
    EntryList::iterator offlineIt;
};

namespace {

bool SameRecord(const UserAnnounce& a, const UserAnnounce& b) {
    return a.address == b.address && a.port == b.port && a.songCount == b.songCount &&
           a.sharedMB == b.sharedMB && a.connType == b.connType;
}

QByteArray LineBody(const UserAnnounce& user) {
    QByteArray line;
    line.reserve(user.nick.size() + user.address.size() + 40);
    line += '#';
    line += user.nick;
    line += "#-#";
    line += user.address;
    line += '#';
    line += QByteArray::number(user.songCount);
    line += '#';
    line += QByteArray::number(user.sharedMB);
    line += '#';
    line += QByteArray::number(user.port);
    line += '#';
    line += QByteArray::number(user.connType);
    line += "\r\n";
    return line;
}

} // namespace

OnlineDirectory::OnlineDirectory(qint64 expireMs, qint64 retainMs, int linesPerBlock)
    : m_expireMs(expireMs), m_retainMs(retainMs), m_deflated(linesPerBlock),
      m_linesPerBlock(qMax(1, linesPerBlock)) {}

OnlineDirectory::~OnlineDirectory() = default;

QByteArray OnlineDirectory::FormatLine(char marker, const UserAnnounce& user) {
    return marker + LineBody(user);
}

OnlineDirectory::Entry* OnlineDirectory::Find(const QByteArray& nick) const {
    const auto it = m_entries.find(nick);
    return it == m_entries.end() ? nullptr : it->second.get();
}

void OnlineDirectory::MarkChanged(Entry* entry, qint64 nowMs) {
    // The user's earlier line is owed to no one now: the new one replaces it.
    if (entry->changeSequence != 0) m_deflated.Drop(entry->changeSequence);
    // Moving the entry to the back keeps m_byChange sorted by changeSequence, which ChangesFor's
    // backward walk relies on.
    entry->changeSequence = ++m_sequence;
    m_byChange.splice(m_byChange.end(), m_byChange, entry->changeIt);
    m_deflated.Append(m_sequence, entry->online ? kOnlineMarker : kOfflineMarker, entry->line,
                      nowMs);
    ListChanged(entry, nowMs);
}

// Example of the rebuild limit below: with 100 users online and 50 lines per block, the blocks are
// rebuilt once more than 300 line numbers have been handed out.
void OnlineDirectory::ListChanged(Entry* entry, qint64 nowMs) {
    if (!m_listReady) return;
    // A line number is never reused: the old one is dropped and an online user takes the next, so
    // the blocks' order follows the change order.
    if (entry->listNumber != 0) m_listBlocks->Drop(entry->listNumber);
    entry->listNumber = 0;
    if (entry->online) {
        entry->listNumber = m_listNext++;
        m_listBlocks->Append(entry->listNumber, kOnlineMarker, entry->line, nowMs);
    }
    // Dropped lines stay in their blocks: once they are as many as the live ones, the blocks
    // are made anew (a copy of the list, deflated ahead of time again).
    if (m_listNext - 1 > 2 * quint64(m_onlineCount) + 2 * quint64(m_linesPerBlock))
        m_listReady = false;
}

void OnlineDirectory::BuildListBlocks(int level) {
    m_listBlocks = std::make_unique<DeflatedChanges>(m_linesPerBlock, level, level);
    m_listLevel = level;
    m_listNext = 1;
    // Walks m_byChange so the blocks hold the users in the same order as FullListText, each
    // stamped with its lastSeenMs.
    for (Entry* entry : m_byChange) {
        entry->listNumber = 0;
        if (!entry->online) continue;
        entry->listNumber = m_listNext++;
        m_listBlocks->Append(entry->listNumber, kOnlineMarker, entry->line, entry->lastSeenMs);
    }
    m_listReady = true;
}

QByteArray OnlineDirectory::ZippedFullList(const QByteArray& name, int level, QString* error) {
    // Only levels 1 to 9 have blocks; any other level is refused with an empty result.
    if (level < 1 || level > 9) {
        if (error) *error = QStringLiteral("no deflated blocks at level %1").arg(level);
        return {};
    }
    if (!m_listReady || m_listLevel != level) BuildListBlocks(level);
    const QByteArray zip = m_listBlocks->ZipAfter(0, name);
    if (zip.isEmpty() && error) *error = QStringLiteral("cannot deflate the list");
    return zip;
}

qint64 OnlineDirectory::FullListPendingBytes(int level) const {
    // Without blocks at this level nothing is deflated yet, so the whole list text counts as
    // pending.
    if (!m_listReady || m_listLevel != level) return m_onlineTextBytes;
    return m_listBlocks->PendingBytes();
}

void OnlineDirectory::PrepareFullList(int level, qint64 budgetBytes) {
    if (level < 1 || level > 9) return;
    if (!m_listReady || m_listLevel != level) BuildListBlocks(level);
    m_listBlocks->Prepare(budgetBytes);
}

void OnlineDirectory::Refresh(const UserAnnounce& user, qint64 nowMs) {
    Entry* entry = Find(user.nick);
    if (!entry) {
        auto owned = std::make_unique<Entry>();
        entry = owned.get();
        entry->changeIt = m_byChange.insert(m_byChange.end(), entry);
        m_entries.emplace(user.nick, std::move(owned));
    } else if (entry->online) {
        entry->lastSeenMs = nowMs;
        m_bySeen.splice(m_bySeen.end(), m_bySeen, entry->seenIt);
        if (SameRecord(entry->user, user)) return;
        m_onlineTextBytes -= 1 + entry->line.size();
        entry->user = user;
        entry->line = LineBody(user);
        m_onlineTextBytes += 1 + entry->line.size();
        MarkChanged(entry, nowMs);
        return;
    } else {
        // A returning user leaves the offline list and takes the common path below, as a new one
        // does.
        m_offline.erase(entry->offlineIt);
    }
    entry->user = user;
    entry->line = LineBody(user);
    entry->online = true;
    entry->lastSeenMs = nowMs;
    entry->seenIt = m_bySeen.insert(m_bySeen.end(), entry);
    ++m_onlineCount;
    m_onlineTextBytes += 1 + entry->line.size();
    MarkChanged(entry, nowMs);
}

// Adds a user online without a change sequence, so clients with saved positions never receive it
// as a change; a nick already known is left as it is.
void OnlineDirectory::AddUnchanged(const UserAnnounce& user, qint64 nowMs) {
    if (Find(user.nick)) return;
    auto owned = std::make_unique<Entry>();
    Entry* entry = owned.get();
    entry->user = user;
    entry->line = LineBody(user);
    entry->online = true;
    entry->lastSeenMs = nowMs;
    // Change sequence 0, at the old end of the change order: before every change held.
    entry->changeIt = m_byChange.insert(m_byChange.begin(), entry);
    entry->seenIt = m_bySeen.insert(m_bySeen.end(), entry);
    m_entries.emplace(user.nick, std::move(owned));
    ++m_onlineCount;
    m_onlineTextBytes += 1 + entry->line.size();
    // The list changed without a new sequence: the cached text is stale, and the blocks are
    // made anew with the user in its place.
    m_fullListSequence = ~quint64(0);
    m_listReady = false;
}

void OnlineDirectory::TakeOffline(Entry* entry, qint64 nowMs) {
    m_bySeen.erase(entry->seenIt);
    entry->online = false;
    // The line is kept so the offline marker can be sent with the user's last details.
    entry->offlineSinceMs = nowMs;
    entry->offlineIt = m_offline.insert(m_offline.end(), entry);
    --m_onlineCount;
    m_onlineTextBytes -= 1 + entry->line.size();
    MarkChanged(entry, nowMs);
}

void OnlineDirectory::Remove(const QByteArray& nick, qint64 nowMs) {
    Entry* entry = Find(nick);
    if (entry && entry->online) TakeOffline(entry, nowMs);
}

void OnlineDirectory::Forget(Entry* entry) {
    // Raising m_forgottenUpTo makes HasPosition refuse every position older than this entry's last
    // change, since a client there would otherwise never learn the user went offline.
    if (entry->changeSequence > m_forgottenUpTo) m_forgottenUpTo = entry->changeSequence;
    m_deflated.Drop(entry->changeSequence);
    m_offline.erase(entry->offlineIt);
    m_byChange.erase(entry->changeIt);
    const QByteArray nick = entry->user.nick; // the key must outlive the entry it erases
    m_entries.erase(nick);
}

int OnlineDirectory::Expire(qint64 nowMs) {
    int gone = 0;
    // Refresh moves each announce to the back, so the front is the longest unseen user and the
    // loop stops at the first recent one.
    while (!m_bySeen.empty() && nowMs - m_bySeen.front()->lastSeenMs >= m_expireMs) {
        TakeOffline(m_bySeen.front(), nowMs);
        ++gone;
    }
    while (!m_offline.empty() && nowMs - m_offline.front()->offlineSinceMs >= m_retainMs) {
        Forget(m_offline.front());
    }
    // Deflated changes older than the retain window are trimmed, matching how long offline entries
    // are kept.
    m_deflated.Trim(nowMs - m_retainMs);
    return gone;
}

QByteArray OnlineDirectory::FullListText() {
    if (m_fullListSequence == m_sequence) return m_fullListCache;
    // One pass of plain copies into a buffer of the known size: this runs for every fresh
    // list, over every user online.
    QByteArray text(m_onlineTextBytes, Qt::Uninitialized);
    char* out = text.data();
    for (const Entry* entry : m_byChange) {
        if (!entry->online) continue;
        *out++ = kOnlineMarker;
        memcpy(out, entry->line.constData(), size_t(entry->line.size()));
        out += entry->line.size();
    }
    // Holds only while m_onlineTextBytes is kept in step by Refresh, AddUnchanged and TakeOffline.
    Q_ASSERT(out == text.data() + text.size());
    m_fullListCache = text;
    m_fullListSequence = m_sequence;
    return text;
}

QByteArray OnlineDirectory::FullList() {
    return FullListText();
}

QByteArray OnlineDirectory::FullListFor(const QByteArray& nick) {
    // The position is set to the current sequence first, since the full text already includes
    // every change up to it.
    SetPosition(nick, m_sequence);
    return FullListText();
}

bool OnlineDirectory::HasPosition(const QByteArray& nick) const {
    const Entry* entry = Find(nick);
    // Example: an entry forgotten at sequence 40 sets m_forgottenUpTo to 40, and a client at 35
    // then gets the full list instead of changes.
    return entry && entry->hasPosition && entry->position >= m_forgottenUpTo;
}

void OnlineDirectory::SetPosition(const QByteArray& nick, quint64 sequence) {
    if (Entry* entry = Find(nick)) {
        entry->hasPosition = true;
        entry->position = sequence;
    }
}

QByteArray OnlineDirectory::ChangesFor(const QByteArray& nick) {
    Entry* entry = Find(nick);
    // No trustworthy position: every user online counts as changed.
    if (!entry || !HasPosition(nick)) return FullListFor(nick);
    QByteArray text;
    auto it = m_byChange.end();
    // Walks back from the newest change while it is newer than the client's position. Example:
    // position 10 and sequences 8, 11, 12 send the last two users; each user appears once, with
    // its latest line.
    while (it != m_byChange.begin()) {
        auto previous = std::prev(it);
        if ((*previous)->changeSequence <= entry->position) break;
        it = previous;
    }
    for (; it != m_byChange.end(); ++it) {
        const Entry* changed = *it;
        text += changed->online ? kOnlineMarker : kOfflineMarker;
        text += changed->line;
    }
    // The client now counts as up to date, so the next call sends only later changes.
    entry->position = m_sequence;
    return text;
}

QByteArray OnlineDirectory::ZippedChangesFor(const QByteArray& nick, int level, QString* error) {
    Entry* entry = Find(nick);
    // The deflated path needs a level of at least 1, a usable position and kept changes reaching
    // back to it; otherwise the archive is built from ChangesFor.
    if (level >= 1 && entry && HasPosition(nick) && m_deflated.Covers(entry->position)) {
        m_deflated.SetLevel(level);
        const QByteArray zip = m_deflated.ZipAfter(entry->position, "changes.txt");
        // On failure the position is left as it was, so the same changes are offered again.
        if (!zip.isEmpty()) {
            entry->position = m_sequence;
            return zip;
        }
        if (error) *error = QStringLiteral("cannot deflate the changes");
        return {};
    }
    // Changes older than those kept deflated (or none to answer from): made for this answer.
    return ZipService::BuildArchive({{"changes.txt", ChangesFor(nick)}}, level, error);
}

QByteArray OnlineDirectory::SessionCheck(const QByteArray& nick) const {
    const Entry* entry = Find(nick);
    return entry ? entry->sessionCheck : QByteArray();
}

void OnlineDirectory::SetSessionCheck(const QByteArray& nick, const QByteArray& check) {
    // Only an existing entry takes the check; Admit refreshes the user first, so the entry exists
    // there.
    if (Entry* entry = Find(nick)) entry->sessionCheck = check;
}

bool OnlineDirectory::IsOnline(const QByteArray& nick) const {
    const Entry* entry = Find(nick);
    return entry && entry->online;
}
