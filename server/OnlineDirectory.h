#pragma once
// The directory's picture of who is online, held in memory only. Every change to the list bumps
// one global sequence number; a client remembers the last number it was told, so a keep-alive
// is answered with just the users whose record changed after it.
#include "DeflatedChanges.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <list>
#include <memory>
#include <unordered_map>

// What a client announces about itself (the address comes from its connection).
struct UserAnnounce {
    QByteArray nick;
    QByteArray address;
    int port = 0;
    int songCount = 0;
    int sharedMB = 0;
    int connType = 0;
};

class OnlineDirectory {
public:
    // Users not refreshed for expireMs go offline; offline records are remembered for
    // retainMs so that clients still learn of the removal. linesPerBlock: changes per deflated
    // block (see DeflatedChanges).
    explicit OnlineDirectory(qint64 expireMs, qint64 retainMs = 3600 * 1000,
                             int linesPerBlock = 256);
    ~OnlineDirectory();

    OnlineDirectory(const OnlineDirectory&) = delete;
    OnlineDirectory& operator=(const OnlineDirectory&) = delete;

    // Marks the user online at nowMs. A new user or a changed record is a change of the list;
    // a refresh with the same values only keeps the user alive.
    void Refresh(const UserAnnounce& user, qint64 nowMs);

    // Puts a user online as one whose record is older than every change held: it is in the full
    // list, but no client's changes carry it until it changes again. For building a copy of a
    // list whose early history is gone; nothing happens when the nick is known already.
    void AddUnchanged(const UserAnnounce& user, qint64 nowMs);
    // True when the directory holds a record of the nick, online or recently offline.
    bool Knows(const QByteArray& nick) const { return Find(nick) != nullptr; }

    // Takes the user offline now, as expiry would (a change of the list when it was online).
    void Remove(const QByteArray& nick, qint64 nowMs);

    // Takes users not seen since nowMs - expireMs offline and forgets old offline records.
    // Returns how many users went offline.
    int Expire(qint64 nowMs);

    // The full list, one line per user online ("users.txt"). The caller's client is then
    // up to date: its next ChangesFor starts from here.
    QByteArray FullListFor(const QByteArray& nick);

    // The full list without touching any client's bookkeeping (the firewall list).
    QByteArray FullList();

    // Every user who came online, changed or went offline since this client's previous
    // answer ("changes.txt"); a client the directory has no position for gets every user
    // online as a change.
    QByteArray ChangesFor(const QByteArray& nick);
    // The same as a zip of one entry, changes.txt, deflated at level (0 stores); empty when it
    // cannot be built. The recent changes are kept deflated in blocks that every answer shares.
    QByteArray ZippedChangesFor(const QByteArray& nick, int level, QString* error = nullptr);
    // The recent changes, kept deflated (what ZippedChangesFor answers from).
    const DeflatedChanges& Deflated() const { return m_deflated; }

    // The full list as a zip of one entry, name, deflated at level (1..9) from blocks of lines
    // that are kept deflated: a change deflates one block again, not the whole list. It unzips to
    // exactly FullList(). Empty when it cannot be built (level 0 among others).
    QByteArray ZippedFullList(const QByteArray& name, int level, QString* error = nullptr);
    // The bytes of list lines ZippedFullList would deflate for its answer (all of them before
    // the first call, or at another level).
    qint64 FullListPendingBytes(int level) const;
    // Deflates about budgetBytes of those ahead of time (for a timer, so that answers find the
    // work done).
    void PrepareFullList(int level, qint64 budgetBytes);

    // True when the directory knows what this client was last told and still remembers every
    // removal since then, so that ChangesFor can answer with a delta.
    bool HasPosition(const QByteArray& nick) const;
    // Records that the client now holds the list as it stood at sequence.
    void SetPosition(const QByteArray& nick, quint64 sequence);

    // A check value of the password this client last proved, so that keep-alives of an
    // online user need not run the slow password hash again. Empty when none is known.
    QByteArray SessionCheck(const QByteArray& nick) const;
    void SetSessionCheck(const QByteArray& nick, const QByteArray& check);

    bool IsOnline(const QByteArray& nick) const;
    int OnlineCount() const { return m_onlineCount; }
    quint64 Sequence() const { return m_sequence; }

    // One list line: marker, nick, reserved, address, songs, megabytes, port, connection type.
    static QByteArray FormatLine(char marker, const UserAnnounce& user);

    // Markers of field 0: a user online (new or changed), and one who went offline.
    static constexpr char kOnlineMarker = '+';
    static constexpr char kOfflineMarker = '>';

private:
    struct Entry;
    using EntryList = std::list<Entry*>;
    struct NickHash {
        size_t operator()(const QByteArray& nick) const noexcept { return qHash(nick); }
    };

    Entry* Find(const QByteArray& nick) const;
    void MarkChanged(Entry* entry, qint64 nowMs);
    void TakeOffline(Entry* entry, qint64 nowMs);
    void Forget(Entry* entry);
    QByteArray FullListText();
    // (Re)builds the blocks of the full list from the users online, in list order.
    void BuildListBlocks(int level);
    void ListChanged(Entry* entry, qint64 nowMs);

    qint64 m_expireMs;
    qint64 m_retainMs;
    quint64 m_sequence = 0;
    // Clients whose position is older than this may have missed a removal that was forgotten.
    quint64 m_forgottenUpTo = 0;
    int m_onlineCount = 0;
    qsizetype m_onlineTextBytes = 0; // size of the full list text

    std::unordered_map<QByteArray, std::unique_ptr<Entry>, NickHash> m_entries;
    EntryList m_byChange; // every record, oldest change first
    EntryList m_bySeen;   // users online, least recently seen first
    EntryList m_offline;  // offline records, earliest removal first

    // The lines of the recent changes, deflated a block at a time (kept as long as offline
    // records are).
    DeflatedChanges m_deflated;

    // The full list in deflated blocks: each user online has one line there, at its own
    // number (a user that changes is dropped and appended anew). Built on first use and again
    // once dropped lines outnumber the live ones.
    std::unique_ptr<DeflatedChanges> m_listBlocks;
    bool m_listReady = false;
    int m_listLevel = 0;
    int m_linesPerBlock;
    quint64 m_listNext = 1;

    // The last full list text and the sequence it was built at.
    QByteArray m_fullListCache;
    quint64 m_fullListSequence = ~quint64(0);
};
