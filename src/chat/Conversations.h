#pragma once
// Private conversations, one per person: the IRC queries of the chat and the peer messages of the
// network share it, since a person has the same nick on both. Each conversation keeps its last
// MaxLines lines with their times in a file of its own in the data folder, so a restart (and a
// reload of the web page) shows what was said before. The window, the console and the web page
// are views of this store.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

struct TConversationLine {
    enum TRoute { Chat, Peer }; // an IRC private message or a peer's datagram
    QDateTime Time;             // UTC
    bool Outgoing = false;      // said by this user
    TRoute Route = Chat;
    QString Text;

    bool operator==(const TConversationLine& o) const {
        return Time == o.Time && Outgoing == o.Outgoing && Route == o.Route && Text == o.Text;
    }
};

class TConversations : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxLines = 1000;
    // Longer nicks are not stored: no network hands them out, and the file name stays short.
    static constexpr int MaxNickBytes = 64;
    // A line longer than this is cut; a peer's datagram holds at most 9021 bytes anyway.
    static constexpr int MaxTextChars = 10000;
    // Conversations kept at most: a flood of messages from ever new nicks must not fill the disk
    // with one file each. A new person past it removes the conversation least recently written.
    static constexpr int DefaultMaxConversations = 500;

    explicit TConversations(QObject* parent = nullptr);

    // Folder of the history files (created when a line is first written); empty: nothing is kept
    // on disk.
    void SetFolder(const QString& folder);
    QString Folder() const { return m_folder; }
    // The clock (tests set it).
    void SetClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // The cap on the number of conversations (tests set a small one); at least 1.
    void SetMaxConversations(int max) { m_maxConversations = qMax(1, max); }
    int MaxConversations() const { return m_maxConversations; }

    // Adds a line to nick's conversation and writes the file; false when the nick cannot name a
    // conversation (empty or too long) or the file could not be written (the line is still
    // shown for this run).
    bool Append(const QString& nick, bool outgoing, TConversationLine::TRoute route,
                const QString& text);
    // The conversation with nick, oldest first (loaded from its file on first use).
    QList<TConversationLine> Lines(const QString& nick);
    // Every person with a conversation, this run's and stored ones, sorted without case.
    QStringList Names();

    // Lines received and not yet seen in a view.
    int Unread(const QString& nick) const { return m_unread.value(nick); }
    void MarkRead(const QString& nick);

    // --- the rules, usable on their own ------------------------------------------------------
    // The file name of a nick: letters, digits, '-' and '_' as they are, every other byte of
    // its UTF-8 as %XX, then ".log"; so no nick can name a path outside the folder.
    // Empty when the nick cannot be stored.
    static QString FileNameOf(const QString& nick);
    // The nick of a file name; empty when it is not one FileNameOf makes.
    static QString NickOfFileName(const QString& fileName);
    // One line of a history file and back; Parse is false for a damaged line.
    static QByteArray Format(const TConversationLine& line);
    static bool Parse(const QByteArray& record, TConversationLine* line);

signals:
    void LineAdded(const QString& nick, const TConversationLine& line);
    void UnreadChanged(const QString& nick, int unread);
    // The conversation was removed to make room under the cap (its file is gone).
    void Removed(const QString& nick);

private:
    QList<TConversationLine>& Loaded(const QString& nick);
    bool Save(const QString& nick, const QList<TConversationLine>& lines);
    // When each conversation was last written, read from the folder on first use.
    QHash<QString, QDateTime>& Written();
    // Makes room for one more conversation besides keep.
    void Evict(const QString& keep);

    QString m_folder;
    std::function<QDateTime()> m_clock;
    QHash<QString, QList<TConversationLine>> m_lines;
    QHash<QString, int> m_unread;
    QHash<QString, QDateTime> m_written;
    bool m_writtenRead = false;
    int m_maxConversations = DefaultMaxConversations;
};
