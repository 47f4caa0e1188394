#pragma once
// Where the directory keeps its state: who is online and since when, every change of the list,
// what each client was last told, the check of each session's password, the registered nicks
// with their password hashes, and the login attempts left per source address and per nick. Two
// kinds: one process's memory with the nicks in SQLite (MemoryDirectoryStore), and a Redis that any
// number of processes share (RedisDirectoryStore).
//
// Every call answers through its callback on the calling thread: at once for the memory store,
// once Redis has answered for the other. A callback is never called after the store is gone.
#include "OnlineDirectory.h"
#include "UserStore.h"

#include <QByteArray>
#include <QString>

#include <functional>

// SHA-256 over secret, nick, a NUL and password: what a session check is.
QByteArray SessionCheckUnder(const QByteArray& secret, const QByteArray& nick,
                             const QByteArray& password);

class DirectoryStore {
public:
    virtual ~DirectoryStore() = default;

    enum class OpenResult { Ok, Failed, Unreachable };
    // Opens the store before the first request. Unreachable: a shared store that did not answer.
    virtual OpenResult Open(QString* error) = 0;

    // False while a shared store is out of reach: logins and keep-alives are then refused
    // with "come back later".
    virtual bool Available() const = 0;

    // The list of users online as this process sees it, with its sequence numbers and the
    // clients' places in it: the directory itself in memory, this process's copy of the shared
    // one on Redis (brought up to date before each Admit answers). ViewGeneration changes when
    // the copy is rebuilt from scratch, after which old sequence numbers mean nothing.
    virtual OnlineDirectory& View() = 0;
    virtual quint64 ViewGeneration() const { return 0; }

    // A check value of a proved password, under a secret that every process of the store shares.
    virtual QByteArray SessionCheck(const QByteArray& nick, const QByteArray& password) const = 0;

    // ---- registered nicks ----
    virtual void Find(const QByteArray& nick,
                      std::function<void(UserStore::Lookup, const UserStore::Record&)> done) = 0;
    // True when a registered nick reads the same as this one (LoginRequest::FoldNick); true as
    // well when the store cannot tell, so that no lookalike slips in.
    virtual void HasLookalike(const QByteArray& nick, std::function<void(bool)> done) = 0;
    enum class Registration { Registered, Taken, Lookalike, Failed };
    // Stores a new nick unless it, or a lookalike, was registered meanwhile.
    virtual void Register(const QByteArray& nick, const UserStore::Record& record,
                          std::function<void(Registration)> done) = 0;
    // A fresh salt and the iteration count for a new registration.
    virtual UserStore::Record NewRecord() const = 0;

    // ---- users online ----
    enum class Admission { Admitted, NoSession, Unavailable };
    struct AdmitResult {
        Admission admission = Admission::Unavailable;
        // View() knows what this client was last told and can answer ChangesFor it.
        bool hasPosition = false;
    };
    // Marks the user online (a change of the list when new or different) and records check as
    // its session's. With requireCheck only when check is the one recorded, i.e. a keep-alive
    // of a session whose password was proved before; NoSession otherwise.
    virtual void Admit(const UserAnnounce& user, const QByteArray& check, bool requireCheck,
                       std::function<void(AdmitResult)> done) = 0;
    // The client now holds the View() list as it stood at sequence.
    virtual void SavePosition(const QByteArray& nick, quint64 sequence) = 0;
    // Writes taken but not yet answered by a shared store (sent, or waiting for their turn):
    // whoever writes in bulk waits for this to fall before it writes more.
    virtual int WritesWaiting() const { return 0; }

    // Takes users silent for the expiry time offline (called by the server's timer and before
    // a list is answered).
    virtual void Expire(qint64 nowMs) = 0;

    // ---- login attempts (LoginThrottle: a bucket per source address and per nick) ----
    enum class Attempt { Allowed, Refused, Unavailable };
    struct AttemptResult {
        Attempt attempt = Attempt::Unavailable;
        int retryAfterSeconds = 0; // Refused: seconds until an attempt may succeed (at least 1)
    };
    // Takes one attempt from the source's bucket and one from the nick's (unless source is where
    // the nick last logged in), or, when either is empty, takes nothing and answers Refused. One
    // step, before the password hash, so that parallel guesses, on any process, cannot all pass.
    // Unavailable: a shared store that cannot tell, which never counts as allowed.
    virtual void TakeAttempt(const QByteArray& source, const QByteArray& nick,
                             std::function<void(AttemptResult)> done) = 0;
    // Gives back what TakeAttempt took when the attempt cost nothing: one attempt to the source
    // (when address is set) and one to the nick (when one is named).
    virtual void RefundAttempt(const QByteArray& source, const QByteArray& nick, bool address) = 0;
    // The password was right: the nick's bucket is full again and source is its owner's.
    virtual void AttemptSucceeded(const QByteArray& source, const QByteArray& nick) = 0;
};
