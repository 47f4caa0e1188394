#include "app/Language.h"

#include "app/IniFile.h"

#include <QFile>

namespace {

bool LoadLines(const QString& fileName, QList<QByteArray>* lines) {
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) return false;
    *lines = TIniFile::SplitLines(f.readAll());
    return true;
}

// Blanks and control characters are trimmed from both ends.
QByteArray TrimText(const QByteArray& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && quint8(s[b]) <= 32) ++b;
    while (e > b && quint8(s[e - 1]) <= 32) --e;
    return s.mid(b, e - b);
}

} // namespace

bool TLanguage::LoadCurrent(const QString& fileName) {
    QList<QByteArray> lines;
    if (!LoadLines(fileName, &lines)) return false;
    m_current = std::move(lines);
    return true;
}

bool TLanguage::LoadFallback(const QString& fileName) {
    QList<QByteArray> lines;
    const bool ok = LoadLines(fileName, &lines);
    m_fallback = std::move(lines);
    return ok;
}

QString TLanguage::txt(int number) const {
    const QByteArray key = QByteArray::number(number) + '.';
    for (qsizetype i = 0; i < m_current.size(); ++i) {
        if (!m_current[i].startsWith(key)) continue;
        // A following line that is not empty holds the text; else the rest of the entry line.
        if (i + 1 < m_current.size() && !m_current[i + 1].isEmpty())
            return QString::fromUtf8(TrimText(m_current[i + 1]));
        return QString::fromUtf8(TrimText(m_current[i].mid(key.size())));
    }
    for (const QByteArray& line : m_fallback) {
        if (line.startsWith(key)) return QString::fromUtf8(TrimText(line.mid(key.size())));
    }
    return QStringLiteral("Translation not available: ") + QString::number(number);
}

TLanguage& Language() {
    static TLanguage tables;
    return tables;
}

QString txt(int number) { return Language().txt(number); }
