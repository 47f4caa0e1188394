/*
 * Keeps each private conversation's history in a folder, one tab-separated text file per nick,
 * named by escaping the nick's UTF-8 bytes. A history is read from its file into m_lines on first
 * use, and every Append rewrites the whole file. Written maps each nick that has a file to its
 * last write time; it is read from the folder once and then kept current by Append. Before a nick
 * without a file gets its first line, Evict removes the oldest conversations' memory, unread
 * counts and files until the count drops below m_maxConversations. SetFolder clears all cached
 * state, so it should come before any reading or appending.
 */
#include "chat/Conversations.h"

#include "base/ErrorLog.h"
#include "base/TabFields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Every history file name ends with this; NickOfFileName rejects any name that does not.
const char* const kSuffix = ".log";
// A history file of MaxLines lines stays far below this; a larger one is read from its end.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// Bytes copied into a file name as they are; every other byte is written as %XX in upper-case hex.
bool PlainByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1; // lower-case hex is never written, so it never names a nick
}

// "yyyy-MM-ddTHH:mm:ss.zzzZ" as Format writes it, read without the general parser, which is slow
// enough to make a long history stall the window; other forms go to the general parser.
QDateTime ParseTime(const QByteArray& text) {
    // Reads a fixed run of digits; a non-digit gives -1, which makes the QDate or QTime invalid,
    // so the record is rejected. For example, number(20, 3) on "…59.123Z" gives 123 milliseconds.
    auto number = [&](int at, int digits) {
        int value = 0;
        for (int i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The fast path applies only when the length is 24 and the separators sit at offsets 4, 7, 10,
    // 13, 16, 19 and 23.
    if (text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
        text[13] == ':' && text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
        const QDate date(number(0, 4), number(5, 2), number(8, 2));
        const QTime time(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
        if (date.isValid() && time.isValid()) return QDateTime(date, time, Qt::UTC);
        return QDateTime();
    }
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

} // namespace

TConversations::TConversations(QObject* parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTimeUtc(); }) {}

void TConversations::SetFolder(const QString& folder) {
    m_folder = folder;
    // A trailing slash lets file names be appended to the folder directly.
    if (!m_folder.isEmpty() && !m_folder.endsWith('/')) m_folder += '/';
    // Conversations read from another folder must not be written into this one.
    m_lines.clear();
    m_written.clear();
    m_writtenRead = false;
}

// The folder is listed only on the first call. Each decodable *.log file counts, with its
// modification time standing in for its last write; without a folder the map stays empty.
QHash<QString, QDateTime>& TConversations::Written() {
    if (m_writtenRead) return m_written;
    m_writtenRead = true;
    if (m_folder.isEmpty()) return m_written;
    Guarded("Conversations/List", [&] {
        const QFileInfoList files = QDir(m_folder).entryInfoList(
            {QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
        for (const QFileInfo& file : files) {
            const QString nick = NickOfFileName(file.fileName());
            if (!nick.isEmpty() && !m_written.contains(nick))
                m_written.insert(nick, file.lastModified().toUTC());
        }
    });
    return m_written;
}

void TConversations::Evict(const QString& keep) {
    QHash<QString, QDateTime>& written = Written();
    // Runs while the map is full, so a new nick then has room. A worked case: with a maximum of 3
    // and 3 nicks stored, one is removed.
    while (written.size() >= m_maxConversations) {
        // The oldest write goes; equal times by name, so the choice does not depend on hashing.
        auto oldest = written.end();
        for (auto it = written.begin(); it != written.end(); ++it) {
            if (it.key() == keep) continue;
            if (oldest == written.end() || it.value() < oldest.value() ||
                (it.value() == oldest.value() && it.key() < oldest.key()))
                oldest = it;
        }
        // Only the kept nick is left, so nothing more can be removed.
        if (oldest == written.end()) return;
        const QString nick = oldest.key();
        written.erase(oldest);
        m_lines.remove(nick);
        m_unread.remove(nick);
        if (!m_folder.isEmpty()) {
            QFile file(m_folder + FileNameOf(nick));
            if (file.exists() && !file.remove())
                LogError("Conversations/Evict " + file.errorString());
        }
        // Emitted once for each evicted nick, after its file is gone.
        emit Removed(nick);
    }
}

QString TConversations::FileNameOf(const QString& nick) {
    const QByteArray utf8 = nick.toUtf8();
    // An empty nick or one too long for MaxNickBytes gets no file name; callers treat the empty
    // result as a refusal.
    if (utf8.isEmpty() || utf8.size() > MaxNickBytes) return QString();
    QString name;
    for (char c : utf8) {
        if (PlainByte(c))
            name += QLatin1Char(c);
        else
            name += QStringLiteral("%%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return name + QLatin1String(kSuffix);
}

QString TConversations::NickOfFileName(const QString& fileName) {
    if (!fileName.endsWith(QLatin1String(kSuffix))) return QString();
    const QByteArray name = fileName.chopped(int(strlen(kSuffix))).toLatin1();
    QByteArray utf8;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (PlainByte(c)) {
            utf8 += c;
            continue;
        }
        // A '%' needs two more characters after it; anything else makes the name foreign.
        if (c != '%' || i + 2 >= name.size()) return QString();
        const int hi = HexValue(name[i + 1]);
        const int lo = HexValue(name[i + 2]);
        if (hi < 0 || lo < 0) return QString();
        const char byte = char(hi * 16 + lo);
        // A byte written plain must not come escaped: each nick has exactly one file name.
        if (PlainByte(byte)) return QString();
        utf8 += byte;
        i += 2;
    }
    const QString nick = QString::fromUtf8(utf8);
    // Decoding and encoding again must give the same name. This rejects names whose bytes are not
    // valid UTF-8 and so would encode differently.
    return FileNameOf(nick) == fileName ? nick : QString();
}

// Writes one record: the UTC time with milliseconds, "in" or "out", "chat" or "peer", and the
// escaped text, all separated by tabs. Parse reads it back.
QByteArray TConversations::Format(const TConversationLine& line) {
    return line.Time.toUTC().toString(Qt::ISODateWithMs).toLatin1() + '\t' +
           (line.Outgoing ? "out" : "in") + '\t' +
           (line.Route == TConversationLine::Peer ? "peer" : "chat") + '\t' +
           EscapeTabField(line.Text);
}

bool TConversations::Parse(const QByteArray& record, TConversationLine* line) {
    const QList<QByteArray> f = record.split('\t');
    // A record with any field count other than four is skipped.
    if (f.size() != 4) return false;
    const QDateTime time = ParseTime(f[0]);
    if (!time.isValid()) return false;
    if (f[1] != "in" && f[1] != "out") return false;
    if (f[2] != "chat" && f[2] != "peer") return false;
    line->Time = time.toUTC();
    line->Outgoing = f[1] == "out";
    line->Route = f[2] == "peer" ? TConversationLine::Peer : TConversationLine::Chat;
    line->Text = UnescapeTabField(f[3]);
    return true;
}

// The file is read only once per nick. A missing or unreadable file caches an empty list, and
// Names leaves such a nick out.
QList<TConversationLine>& TConversations::Loaded(const QString& nick) {
    auto it = m_lines.find(nick);
    if (it != m_lines.end()) return *it;
    QList<TConversationLine> lines;
    const QString fileName = FileNameOf(nick);
    if (!m_folder.isEmpty() && !fileName.isEmpty()) {
        Guarded("Conversations/Load", [&] {
            QFile f(m_folder + fileName);
            if (!f.open(QIODevice::ReadOnly)) return;
            // Only the last kMaxFileBytes are read, so the first record read may be cut.
            if (f.size() > kMaxFileBytes) f.seek(f.size() - kMaxFileBytes);
            const QList<QByteArray> records = f.readAll().split('\n');
            // Damaged lines (a cut first line after the seek included) are skipped.
            for (const QByteArray& r : records) {
                TConversationLine line;
                // A trailing CR is dropped so that files with CRLF line ends still parse.
                if (Parse(r.endsWith('\r') ? r.chopped(1) : r, &line)) lines.append(line);
            }
            if (lines.size() > MaxLines) lines.remove(0, lines.size() - MaxLines);
        });
    }
    return *m_lines.insert(nick, lines);
}

bool TConversations::Save(const QString& nick, const QList<TConversationLine>& lines) {
    const QString fileName = FileNameOf(nick);
    // False without a folder or for a nick that has no file name.
    if (m_folder.isEmpty() || fileName.isEmpty()) return false;
    bool written = false;
    // Any throw leaves written false.
    Guarded("Conversations/Save", [&] {
        QDir().mkpath(m_folder);
        QByteArray bytes;
        for (const TConversationLine& l : lines)
            bytes += Format(l) + '\n';
        // Written whole or not at all: a full disk or a crash keeps the last good history.
        QSaveFile f(m_folder + fileName);
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("not opened");
        // Only the owner may read or write a history file.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The flush shows a short write that the save file's own commit would let pass.
        if (f.write(bytes) != bytes.size() || !f.flush() || !f.commit())
            throw std::runtime_error("not written");
        written = true;
    });
    return written;
}

bool TConversations::Append(const QString& nick, bool outgoing, TConversationLine::TRoute route,
                            const QString& text) {
    if (FileNameOf(nick).isEmpty()) return false;
    // Only a nick with no file yet can push the count over; it is passed as the one nick that must
    // not be evicted.
    if (!Written().contains(nick)) Evict(nick);
    QList<TConversationLine>& lines = Loaded(nick);
    TConversationLine line;
    line.Time = m_clock().toUTC();
    line.Outgoing = outgoing;
    line.Route = route;
    // Text is capped at MaxTextChars; lines beyond MaxLines are dropped from the start.
    line.Text = text.left(MaxTextChars);
    lines.append(line);
    if (lines.size() > MaxLines) lines.remove(0, lines.size() - MaxLines);
    // The line stays in memory and both signals are emitted even when the save fails; only the
    // return value reports the failure.
    const bool saved = Save(nick, lines);
    Written().insert(nick, line.Time);
    emit LineAdded(nick, line);
    // Each incoming line raises the nick's unread count and emits the new count.
    if (!outgoing) emit UnreadChanged(nick, ++m_unread[nick]);
    return saved;
}

QList<TConversationLine> TConversations::Lines(const QString& nick) {
    // A nick that has no file name has no history.
    if (FileNameOf(nick).isEmpty()) return {};
    return Loaded(nick);
}

// Joins the nicks cached with at least one line and the nicks of files in the folder, without
// duplicates, sorted without regard to case.
QStringList TConversations::Names() {
    QStringList names;
    for (auto it = m_lines.cbegin(); it != m_lines.cend(); ++it)
        if (!it->isEmpty()) names.append(it.key());
    if (!m_folder.isEmpty()) {
        const QStringList files =
            QDir(m_folder).entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files);
        for (const QString& file : files) {
            const QString nick = NickOfFileName(file);
            if (!nick.isEmpty() && !names.contains(nick)) names.append(nick);
        }
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

void TConversations::MarkRead(const QString& nick) {
    // No signal is emitted when nothing was unread.
    if (m_unread.value(nick) == 0) return;
    m_unread.remove(nick);
    emit UnreadChanged(nick, 0);
}
