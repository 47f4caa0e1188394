#pragma once
// The IRC client's directories: the users it has seen and the channels it is in.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>

#include <functional>

class TIRCClient;
class TUsers;

// One user seen on the server. Records are shared and reference counted: every holder
// (a channel membership, the handling of a line, the client itself) takes one reference.
class TUser {
public:
    TIRCClient* Owner = nullptr;
    QByteArray Nick;
    QByteArray Host;   // user "@" host from the sender prefix
    QByteArray Reason; // text of the last QUIT, PART, KICK or away reply
    int RefCount = 1;
};

// The user directory; nicks are compared without regard to ASCII letter case and looked up
// from the start, so each record is listed under its current nick.
class TUsers {
public:
    explicit TUsers(TIRCClient* owner = nullptr) : m_owner(owner) {}
    ~TUsers();
    TUsers(const TUsers&) = delete;
    TUsers& operator=(const TUsers&) = delete;

    // Takes a reference: a known nick gets its host replaced by a non-empty different one.
    TUser* Add(const QByteArray& nick, const QByteArray& host);
    // Gives one reference back; the record is unlisted and freed when none is left.
    void Release(TUser* user);
    TUser* Get(const QByteArray& nick) const;
    // Gives a listed record a new nick; it is found under that nick from then on.
    void Rename(TUser* user, const QByteArray& nick);
    void Clear();
    int Count() const { return int(m_users.size()); }
    TUser* At(int index) const { return m_users.at(index); }

private:
    void Index(TUser* user);
    void Unindex(TUser* user);

    TIRCClient* m_owner;
    QList<TUser*> m_users;
    // Records by nick in ASCII lower case, in the order they were listed: every received
    // line looks its sender up, and channels can have thousands of members.
    QHash<QByteArray, QList<TUser*>> m_byNick;
};

enum TChannelUpdateType {
    cuModes,       // mode set, limit or key changed
    cuTopic,       // topic set or cleared
    cuMemberFlags, // a member got or lost operator or voice (Info: new flag word)
    cuNames,       // a names reply for the channel has been processed
    cuRename,      // a member changed nick; the entry already carries the new nick (Info: index)
    cuJoin,        // a member joined; the entry is already added (Info: index)
    cuPart,        // a member parted; raised before the entry is removed (Info: index)
    cuKick,        // a member was kicked; raised before removal (Info: index)
    cuQuit,        // a member quit IRC; raised before removal (Info: index)
};

// Channel mode flags, one per mode letter p, s, i, t, n, m, l, k from the lowest bit.
enum TChannelMode {
    cmPrivate = 0x01,
    cmSecret = 0x02,
    cmInviteOnly = 0x04,
    cmTopicByOps = 0x08,
    cmNoOutsideMessages = 0x10,
    cmModerated = 0x20,
    cmLimit = 0x40,
    cmKey = 0x80,
};

// Flag word of a channel member.
enum TMemberFlag { mfOperator = 0x01, mfVoice = 0x02 };

class TChannel;
using TChannelUpdate =
    std::function<void(TChannel* sender, TChannelUpdateType type, TUser* user, int info)>;

// One channel this client is in, with its members, topic and modes. Every change calls the
// update callback the channel was created with.
class TChannel {
public:
    TChannel(TIRCClient* owner, const QByteArray& name, TUsers* users, TChannelUpdate onUpdate);
    ~TChannel();
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;

    TIRCClient* Owner() const { return m_owner; }
    const QByteArray& Name() const { return m_name; }

    const QByteArray& Topic() const { return m_topic; }
    void SetTopic(const QByteArray& topic); // always reports cuTopic

    int Modes() const { return m_modes; }
    void SetModes(int modes); // stores and reports cuModes only when different
    int Limit() const { return m_limit; }
    void SetLimit(int limit); // always reports cuModes
    const QByteArray& Key() const { return m_key; }
    void SetKey(const QByteArray& key); // always reports cuModes

    bool Active = false; // true while this client is in the channel
    int LeftBy = 0;      // 0 while in, 1 after this client parted, 2 after it was kicked

    int MemberCount() const { return int(m_members.size()); }
    QByteArray MemberNick(int index) const { return m_members.at(index).User->Nick; }
    int MemberFlags(int index) const { return m_members.at(index).Flags; }
    TUser* MemberUser(int index) const { return m_members.at(index).User; }
    int IndexOfMember(const QByteArray& nick) const;
    int IndexOfUser(const TUser* user) const;
    bool HasUser(const TUser* user) const { return m_present.contains(user); }

    // Appends a member; the channel adopts the reference the caller took on user.
    int AddMember(TUser* user, int flags, bool reportJoin);
    // Reports why (cuPart, cuKick or cuQuit), then removes the entry and releases its record.
    void RemoveMember(int index, TChannelUpdateType why);
    void SetMemberFlags(int index, int flags); // reports cuMemberFlags
    void ReportRenamed(int index);             // reports cuRename
    void ReportNames();                        // reports cuNames

private:
    struct TMember {
        TUser* User;
        int Flags;
    };
    void Report(TChannelUpdateType type, TUser* user, int info);

    TIRCClient* m_owner;
    QByteArray m_name;
    TUsers* m_users;
    TChannelUpdate m_onUpdate;
    QByteArray m_topic;
    int m_modes = 0;
    int m_limit = 0;
    QByteArray m_key;
    QList<TMember> m_members;
    QSet<const TUser*> m_present; // the records of m_members, for quick membership checks
};

// The channel directory; names are compared without regard to ASCII letter case.
class TChannels {
public:
    TChannels(TIRCClient* owner, TUsers* users) : m_owner(owner), m_users(users) {}
    ~TChannels();
    TChannels(const TChannels&) = delete;
    TChannels& operator=(const TChannels&) = delete;

    // A name already listed has its old record freed and replaced by a new one.
    TChannel* Add(const QByteArray& name, TChannelUpdate onUpdate = nullptr);
    TChannel* Get(const QByteArray& name) const;
    void Delete(const QByteArray& name);
    void Clear();
    int Count() const { return int(m_channels.size()); }
    TChannel* At(int index) const { return m_channels.at(index); }

private:
    int IndexOf(const QByteArray& name) const;

    TIRCClient* m_owner;
    TUsers* m_users;
    QList<TChannel*> m_channels;
};

Q_DECLARE_METATYPE(TUser*)
Q_DECLARE_METATYPE(TChannel*)
Q_DECLARE_METATYPE(TChannelUpdateType)
