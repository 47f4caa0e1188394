/*
 * Holds the two text tables as raw lines and looks numbers up in them. txt searches the current
 * language first and English second, decoding the bytes it finds with DecodeFileText. Both tables
 * live in the one function-local instance returned by Language(), and LanguageFilePath keeps a
 * language name from naming a file outside the language folder.
 */
#include "app/Language.h"

#include "base/DataFolder.h"
#include "base/TextCodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

bool LoadLines(const QString& fileName, QList<QByteArray>* lines) {
    if (fileName.isEmpty() || !QFileInfo(fileName).isFile()) return false;
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *lines = TLanguage::SplitTextLines(f.readAll());
    return true;
}

// Blanks and control characters are trimmed from both ends.
QByteArray TrimText(const QByteArray& s) {
    qsizetype b = 0, e = s.size();
    // Every byte up to 32, spaces and control characters alike, is trimmed.
    while (b < e && quint8(s[b]) <= 32)
        ++b;
    while (e > b && quint8(s[e - 1]) <= 32)
        --e;
    return s.mid(b, e - b);
}

} // namespace

QList<QByteArray> TLanguage::SplitTextLines(const QByteArray& data) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype n = data.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = data[i];
        if (c != '\r' && c != '\n') continue;
        lines.append(data.mid(start, i - start));
        // CR LF counts as one line end, so "a\r\nb\rc" gives a, b and c; an empty line between two
        // line ends is kept as an empty entry.
        if (c == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // A last line without a line end is kept.
    if (start < n) lines.append(data.mid(start));
    return lines;
}

bool TLanguage::LoadCurrent(const QString& fileName) {
    QList<QByteArray> lines;
    if (!LoadLines(fileName, &lines)) return false;
    m_current = std::move(lines);
    return true;
}

bool TLanguage::LoadFallback(const QString& fileName) {
    QList<QByteArray> lines;
    const bool ok = LoadLines(fileName, &lines);
    // Unlike LoadCurrent, a failed read empties the fallback table.
    m_fallback = std::move(lines);
    return ok;
}

bool TLanguage::LoadCurrentLanguage(const QString& name) {
    if (!LoadCurrent(LanguageFilePath(name))) return false;
    m_currentName = name;
    return true;
}

QString TLanguage::txt(int number) const {
    // Lines are matched by prefix, so number 12 finds a line starting "12." but not one starting
    // "112.".
    const QByteArray key = QByteArray::number(number) + '.';
    for (qsizetype i = 0; i < m_current.size(); ++i) {
        // E.g. "12." followed by "Hello" gives Hello; "12. Hi" followed by an empty line gives Hi.
        if (!m_current[i].startsWith(key)) continue;
        // A following line that is not empty holds the text; else the rest of the entry line.
        if (i + 1 < m_current.size() && !m_current[i + 1].isEmpty())
            return DecodeFileText(TrimText(m_current[i + 1]));
        return DecodeFileText(TrimText(m_current[i].mid(key.size())));
    }
    // In the fallback table only the entry line itself holds the text.
    for (const QByteArray& line : m_fallback) {
        if (line.startsWith(key)) return DecodeFileText(TrimText(line.mid(key.size())));
    }
    return QStringLiteral("Translation not available: ") + QString::number(number);
}

TLanguage& Language() {
    static TLanguage tables;
    return tables;
}

QString txt(int number) {
    return Language().txt(number);
}

QString txtOr(int number, const QString& untranslated) {
    const QString text = Language().txt(number);
    // A miss is recognised by the fixed prefix that txt returns.
    return text.startsWith(QLatin1String("Translation not available")) ? untranslated : text;
}

QString LanguageFolder() {
    return DataFolder::FilePath(QStringLiteral("Language/"));
}

QString LanguageFilePath(const QString& name) {
    // The name comes from the settings file; it must not lead out of the language folder.
    if (name.isEmpty() || name.contains('/') || name.contains('\\') || name == "." ||
        name == ".." || name.contains(QChar(0)))
        return QString();
    return LanguageFolder() + name + ".txt";
}

QStringList LanguageNames(const QString& folder) {
    QDir dir(folder);
    const QStringList files =
        dir.entryList({QStringLiteral("*.txt")},
                      QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList names;
    for (const QString& f : files)
        names << f.left(f.size() - 4);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        // Names equal without case are ordered case-sensitively, so the order never depends on the
        // directory listing.
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}
