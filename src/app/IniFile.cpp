/*
 * Reads and writes the settings file by loading it whole on every call. Load splits it into lines,
 * Find scans them for the first matching key, and Write edits, inserts or removes one line and
 * saves every line back through Save. Nothing is cached between calls, so a change made to the
 * file elsewhere is seen at the next read. The typed readers and writers all go through ReadString
 * and WriteString.
 */
#include "app/IniFile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

namespace {

QByteArray Trimmed(const QByteArray& s) { return s.trimmed(); }

// "[name]" with blanks allowed around the name; returns false for any other line.
bool SectionOf(const QByteArray& line, QByteArray* name) {
    const QByteArray t = line.trimmed();
    // Text after the closing bracket is ignored: "[Options] x" names section Options.
    if (t.size() < 2 || t[0] != '[') return false;
    const qsizetype close = t.indexOf(']');
    if (close < 0) return false;
    *name = t.mid(1, close - 1).trimmed();
    return true;
}

bool KeyOf(const QByteArray& line, QByteArray* key, QByteArray* value) {
    const QByteArray t = line.trimmed();
    if (t.isEmpty() || t[0] == ';') return false;
    const qsizetype eq = t.indexOf('=');
    // A line with no '=' or with an empty key (starting with '=') is not a key line; lines
    // starting with ';' are comments.
    if (eq <= 0) return false;
    *key = t.left(eq).trimmed();
    if (value) {
        QByteArray v = t.mid(eq + 1).trimmed();
        // The platform's reader strips one pair of matching quotes.
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
            v = v.mid(1, v.size() - 2);
        *value = v;
    }
    return true;
}

bool SameName(const QByteArray& a, const QString& b) {
    return QString::fromUtf8(a).compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : m_fileName(fileName) {}

QList<QByteArray> TIniFile::SplitLines(const QByteArray& data) {
    QList<QByteArray> lines = data.split('\n');
    // A file that ends with a line end leaves an empty last element; dropping it keeps Save from
    // adding one more blank line at each write. E.g. "a\r\nb\r\n" gives a and b.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    for (QByteArray& l : lines)
        if (l.endsWith('\r')) l.chop(1);
    return lines;
}

QList<QByteArray> TIniFile::Load() const {
    QFile f(m_fileName);
    // A missing or unreadable file reads as empty, so the first Write creates it holding just the
    // new section.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return SplitLines(f.readAll());
}

bool TIniFile::Find(const QString& section, const QString& key, QByteArray* value) const {
    const QList<QByteArray> lines = Load();
    bool inSection = false;
    for (const QByteArray& line : lines) {
        QByteArray name;
        if (SectionOf(line, &name)) {
            // A section name repeated later in the file is entered again, so reads see keys from
            // every block of that name.
            inSection = SameName(name, section);
            continue;
        }
        if (!inSection) continue;
        QByteArray k, v;
        if (KeyOf(line, &k, &v) && SameName(k, key)) {
            *value = v.left(2047);
            return true;
        }
    }
    return false;
}

bool TIniFile::Save(const QList<QByteArray>& lines) {
    QSaveFile f(m_fileName);
    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failed
    // write leaves the old file as it was; every line gets CR LF.
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (const QByteArray& l : lines) {
        f.write(l);
        f.write("\r\n");
    }
    return f.commit();
}

void TIniFile::Write(const QString& section, const QString& key, const QByteArray* value) {
    QList<QByteArray> lines = Load();
    const QByteArray newLine = key.toUtf8() + "=" + (value ? *value : QByteArray());
    qsizetype sectionStart = -1, lastInSection = -1;
    bool inSection = false, done = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray name;
        if (SectionOf(lines[i], &name)) {
            // Only the first block of the section is edited: the scan stops at the next section
            // header after it.
            if (inSection) break;
            inSection = SameName(name, section);
            if (inSection) sectionStart = lastInSection = i;
            continue;
        }
        if (!inSection) continue;
        QByteArray k;
        if (KeyOf(lines[i], &k, nullptr)) {
            if (SameName(k, key)) {
                if (value) lines[i] = newLine;
                else lines.removeAt(i);
                done = true;
                break;
            }
        }
        // Tracks the section's last non-blank line, so a new key goes after its last entry and
        // before any blank separator. E.g. "[A]", "x=1", "", "[B]" gets "y=2" right after "x=1".
        if (!lines[i].trimmed().isEmpty()) lastInSection = i;
    }
    if (!done) {
        // Deleting a key that is absent writes nothing and leaves LastWriteOk as it was.
        if (!value) return;
        if (sectionStart < 0) {
            // A blank line separates the new section from a last line that is not blank.
            if (!lines.isEmpty() && !lines.back().trimmed().isEmpty()) lines.append(QByteArray());
            lines.append("[" + section.toUtf8() + "]");
            lines.append(newLine);
        } else {
            lines.insert(lastInSection + 1, newLine);
        }
    }
    m_lastWriteOk = Save(lines);
}

bool TIniFile::ParseInteger(const QString& text, int* out) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    bool ok = false;
    qlonglong v = 0;
    // "0x" alone is too short for hexadecimal, falls to the decimal branch and fails.
    if (t.size() > 2 && (t.startsWith("0x") || t.startsWith("0X"))) {
        v = t.mid(2).toLongLong(&ok, 16);
    } else if (t.size() > 1 && t.startsWith('$')) {
        v = t.mid(1).toLongLong(&ok, 16);
    } else {
        v = t.toLongLong(&ok, 10);
    }
    // Accepts INT_MIN up to 0xFFFFFFFF. Values above INT_MAX are taken as unsigned 32-bit and
    // wrap, so "0xFFFFFFFF" and "4294967295" both give -1; "$10" gives 16.
    if (!ok || v < INT_MIN || v > 0xFFFFFFFFLL) return false;
    *out = int(qint32(quint32(v & 0xFFFFFFFF)));
    return true;
}

QString TIniFile::ReadString(const QString& section, const QString& key,
                             const QString& def) const {
    QByteArray v;
    if (!Find(section, key, &v)) return def;
    return QString::fromUtf8(v);
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    const QByteArray v = value.toUtf8();
    Write(section, key, &v);
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
    QByteArray v;
    if (!Find(section, key, &v)) return def;
    int out = 0;
    // Text that is not a number gives the default, e.g. "yes" gives def.
    return ParseInteger(QString::fromUtf8(v), &out) ? out : def;
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
    // Any non-zero integer is true, so "2" reads as true.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

QStringList TIniFile::ReadSection(const QString& section) const {
    QStringList keys;
    bool inSection = false;
    for (const QByteArray& line : Load()) {
        QByteArray name;
        if (SectionOf(line, &name)) {
            inSection = SameName(name, section);
            continue;
        }
        QByteArray k;
        // Keys come from every block of the section, in file order, duplicates included.
        if (inSection && KeyOf(line, &k, nullptr)) keys << QString::fromUtf8(k);
    }
    return keys;
}

void TIniFile::DeleteKey(const QString& section, const QString& key) {
    Write(section, key, nullptr);
}
