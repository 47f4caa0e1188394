#pragma once
// The users online: one record per user as the directory server lists them. Searches go to the
// addresses held here, hits and pings are matched back by nick or address, file lists are fetched
// through the records and downloads resume when their owner shows up again.
//
// Records are shared: a search result, a download or a running file-list fetch may keep a record
// after it has left the directory, and it stays valid for as long as anyone holds it.
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVarLengthArray>

#include "library/SongList.h"

#include <functional>
#include <list>
#include <memory>

class TGetUserFileList; // the fetch of one user's file list (transfer)

class TOnlineUser {
public:
    // Created on first demand by FetchFileList; empty until then.
    std::shared_ptr<TGetUserFileList> FileListFetcher;
    // The key of the directory, compared exactly (case counts). Not to be changed while the
    // record is in the directory.
    QByteArray Nick;
    qint32 SongCount = 0;
    qint32 SharedMB = 0;
    // Last measured round trip in milliseconds; 0 = not measured yet or no answer,
    // PingUnderOneMs for an answer within the millisecond.
    quint32 Ping = 0;
    // True at creation; cleared once the address is queued for a ping.
    bool PingPending = true;
    // Dotted IP address, as the directory lists it. Not to be changed while in the directory.
    QString IP;
    // The upload server's TCP port, decimal text as listed.
    QString Port;
    // Connection type code 0..9.
    qint32 ConnType = 0;
    // The user's shared song lines once fetched; empty at creation. One buffer for the whole
    // list: a peer's list can hold hundreds of thousands of lines.
    TSongRecords Files;
    // Why the user's list was refused (too large); the list is not fetched again while the
    // record lasts.
    QString FilesRefused;
    // The reserved field of the list line; nothing reads it.
    QByteArray Reserved;
};

using TOnlineUserPtr = std::shared_ptr<TOnlineUser>;

// A round trip under 1 ms (a peer on the same machine or the next switch) is an answer all the
// same, while 0 means none; it keeps this value, which no echo reaches (its time-out is seconds).
constexpr quint32 PingUnderOneMs = 0xFFFFFFFFu;
// The whole milliseconds of a round trip, an answer under 1 ms being 0.
inline quint32 PingMs(quint32 ping) {
    return ping == PingUnderOneMs ? 0 : ping;
}
// What a Ping cell shows: nothing for none, "<1" for an answer under 1 ms, else the number.
inline QString PingText(quint32 ping) {
    if (ping == 0) return QString();
    return ping == PingUnderOneMs ? QStringLiteral("<1") : QString::number(ping);
}

// Display names of the connection type codes 0..9.
const QStringList& ConnectionTypeNames();
// The name of a code; an empty text for a code outside 0..9.
QString ConnectionTypeName(int code);

// One line of users.txt or changes.txt cut into its fields, before any conversion. The fields
// are views into the line and valid only while it is.
struct TUserLineFields {
    QByteArrayView Nick;
    QByteArrayView Reserved;
    QByteArrayView IP;
    QByteArrayView SongCount;
    QByteArrayView SharedMB;
    QByteArrayView Port;
    char ConnType = 0;
};

// Cuts a list line: everything up to the first "#" is the marker; then six fields, each ending at
// the next "#" (a field is empty when no "#" follows); the connection type is the first character
// after that. False when nothing is left for the connection type.
bool SplitUserLine(QByteArrayView line, TUserLineFields* fields);

// True when a changes.txt line announces a user gone offline: a ">" before the first "#".
bool IsRemovalLine(QByteArrayView line);

// A list line made into a record: the fields cut and the counts and connection type converted.
// False (and *user untouched) for a malformed line.
bool ParseUserLine(QByteArrayView line, TOnlineUser* user);

class TOnlineUsers : public QObject {
    Q_OBJECT
public:
    explicit TOnlineUsers(QObject* parent = nullptr);
    ~TOnlineUsers() override;

    // Appends a record built from one users.txt line, without looking for the same nick (a list
    // with a nick twice gives two records). False for a malformed line: the caller ends the
    // reply there, and the records added before stay.
    bool AddUser(QByteArrayView line);
    // Applies one changes.txt line: the first record of that nick leaves the directory and, unless
    // the line is a removal, a new record with the line's values is appended. False for a
    // malformed line, which changes nothing.
    bool ApplyChange(QByteArrayView line);
    // Makes room for about this many records (a whole list is about to be applied).
    void Reserve(qsizetype records);
    // Empties the directory (records still held elsewhere stay alive).
    void Clear();
    // The reply handler calls this once a whole reply has been applied: ListChanged follows.
    void ListApplied();

    int Count() const { return int(m_order.size()); }
    bool IsEmpty() const { return m_order.empty(); }
    // The records in directory (arrival) order. The list is kept until the directory changes.
    const QList<TOnlineUserPtr>& Users() const;

    // The first record (directory order) of that nick, else none.
    TOnlineUserPtr FindByNick(QByteArrayView nick) const;
    // The first record (directory order) at that dotted address, else none.
    TOnlineUserPtr FindByIP(const QString& address) const;
    // The nick of the first record at that address, else "Unknown".
    QByteArray GetNickByIP(const QString& address) const;

    // Starts the fetch of the user's file list through FileListFetchHook (nothing while
    // nothing is connected).
    void FetchFileList(const TOnlineUserPtr& user);

signals:
    // Creates and starts the file-list fetch of a record (the transfer service connects).
    void FileListFetchHook(const TOnlineUserPtr& user);
    // Raised for every record that comes online, after it joined the directory: the resume list
    // asks its owner for the downloads saved under this nick.
    void ResumeUserHook(const TOnlineUserPtr& user);
    // A record joined the directory (after ResumeUserHook ran).
    void UserAdded(const TOnlineUserPtr& user);
    // A record left the directory by a change line.
    void UserRemoved(const TOnlineUserPtr& user);
    // A change line brought a nick the directory did not hold: the user came online (after
    // UserAdded). A whole list and a change of a listed user's values do not raise it.
    void UserCameOnline(const TOnlineUserPtr& user);
    // A whole reply was applied, or the directory was emptied: views rebuild now.
    void ListChanged();

private:
    using Order = std::list<TOnlineUserPtr>;
    void Append(TOnlineUserPtr user);
    void Remove(Order::iterator it);

    Order m_order;
    // Positions of each nick's and each address's records, earliest first.
    // Nearly every nick and address has one record: the first is kept in place.
    using Positions = QVarLengthArray<Order::iterator, 1>;
    QHash<QByteArray, Positions> m_byNick;
    QHash<QString, Positions> m_byIP;
    mutable QList<TOnlineUserPtr> m_snapshot;
    mutable bool m_snapshotValid = true;
};
