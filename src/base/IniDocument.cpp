#include "base/IniDocument.h"

#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// Bytes that no settings text holds: NUL and the control codes other than TAB, LF, FF, CR and
// the old end-of-file mark. A line holding one is what is left of a damaged file.
bool IsBinaryByte(char c) {
    const quint8 b = quint8(c);
    if (b >= 0x20) return false;
    return b != '\t' && b != '\n' && b != '\f' && b != '\r' && b != 0x1A;
}

bool HasBinaryByte(const QByteArray& s) {
    for (char c : s)
        if (IsBinaryByte(c)) return true;
    return false;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

QByteArray TrimBlanks(const QByteArray& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

QByteArray ValueOf(const QByteArray& lineText) {
    const QByteArray t = TrimBlanks(lineText);
    QByteArray v = TrimBlanks(t.mid(t.indexOf('=') + 1));
    if (v.size() >= 2 && IsQuote(v[0]) && v.back() == v[0]) v = v.mid(1, v.size() - 2);
    return v;
}

QByteArray IndexKey(const QByteArray& section, const QByteArray& key) {
    return section.toLower() + '\n' + key.toLower();
}

} // namespace

TIniDocument::Line TIniDocument::ParseLine(const QByteArray& text) {
    Line l;
    l.text = text;
    if (HasBinaryByte(text)) {
        l.kind = Kind::Damaged;
        return l;
    }
    const QByteArray t = TrimBlanks(text);
    if (t.isEmpty()) {
        l.kind = Kind::Blank;
    } else if (t[0] == ';') {
        l.kind = Kind::Comment;
    } else if (t[0] == '[') {
        const qsizetype close = t.indexOf(']');
        if (close > 0) {
            l.kind = Kind::Section;
            l.name = TrimBlanks(t.mid(1, close - 1));
        }
    } else {
        const qsizetype eq = t.indexOf('=');
        if (eq > 0) {
            l.kind = Kind::Key;
            l.name = TrimBlanks(t.left(eq));
        }
    }
    return l;
}

TIniDocument TIniDocument::Parse(const QByteArray& fileBytes) {
    TIniDocument doc;
    QByteArray text = fileBytes;
    if (text.startsWith("\xEF\xBB\xBF")) {
        doc.m_encoding = Encoding::Utf8Bom;
        text.remove(0, 3);
    } else if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF")) {
        // Editors on the other platform save "Unicode" text this way; its reader accepts it.
        const bool le = quint8(text[0]) == 0xFF;
        doc.m_encoding = le ? Encoding::Utf16LE : Encoding::Utf16BE;
        // The mark is taken off above; a second one is text to the decoder, not a mark to drop.
        QStringDecoder decoder(le ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE,
                               QStringDecoder::Flag::ConvertInitialBom);
        const QString decoded = decoder(text.mid(2));
        if (decoder.hasError()) doc.m_damaged = true;
        text = decoded.toUtf8();
    }
    // Some tools add a byte order mark to a file that has one: a second mark would hide the
    // first section's name, and with it every key above the next section. The file is written
    // back with one mark.
    if (doc.m_encoding != Encoding::Plain)
        while (text.startsWith("\xEF\xBB\xBF"))
            text.remove(0, 3);

    const qsizetype firstLf = text.indexOf('\n');
    if (firstLf >= 0) doc.m_eol = (firstLf > 0 && text[firstLf - 1] == '\r') ? "\r\n" : "\n";

    QList<QByteArray> raw = text.split('\n');
    if (!raw.isEmpty() && raw.back().isEmpty()) raw.removeLast();
    doc.m_lines.reserve(raw.size());
    for (QByteArray& r : raw) {
        while (r.endsWith('\r'))
            r.chop(1);
        Line l = ParseLine(r);
        if (l.kind == Kind::Damaged) doc.m_damaged = true;
        doc.m_lines.append(std::move(l));
    }
    doc.Reindex();
    return doc;
}

void TIniDocument::Reindex() {
    m_index.clear();
    bool inSection = false;
    QByteArray section;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Line& l = m_lines[i];
        if (l.kind == Kind::Section) {
            inSection = true;
            section = l.name.toLower();
        } else if (l.kind == Kind::Key && inSection) {
            // The first key of a name wins, as in the reader of the other platform.
            const QByteArray k = section + '\n' + l.name.toLower();
            if (!m_index.contains(k)) m_index.insert(k, i);
        }
    }
}

qsizetype TIniDocument::FindLine(const QByteArray& section, const QByteArray& key) const {
    return m_index.value(IndexKey(section, key), -1);
}

bool TIniDocument::Find(const QByteArray& section, const QByteArray& key, QByteArray* value) const {
    const qsizetype i = FindLine(section, key);
    if (i < 0) return false;
    if (value) *value = ValueOf(m_lines[i].text);
    return true;
}

QList<QByteArray> TIniDocument::Keys(const QByteArray& section) const {
    QList<QByteArray> keys;
    QSet<QByteArray> seen;
    const QByteArray want = section.toLower();
    bool inSection = false;
    for (const Line& l : m_lines) {
        if (l.kind == Kind::Section) {
            inSection = l.name.toLower() == want;
        } else if (l.kind == Kind::Key && inSection) {
            const QByteArray lower = l.name.toLower();
            if (seen.contains(lower)) continue;
            seen.insert(lower);
            keys.append(l.name);
        }
    }
    return keys;
}

bool TIniDocument::CanStoreSection(const QByteArray& section) {
    return !section.isEmpty() && !HasBinaryByte(section) && !section.contains('\n') &&
           !section.contains('\r') && !section.contains(']') && TrimBlanks(section) == section;
}

bool TIniDocument::CanStoreKey(const QByteArray& key) {
    return !key.isEmpty() && !HasBinaryByte(key) && !key.contains('\n') && !key.contains('\r') &&
           !key.contains('=') && key[0] != ';' && key[0] != '[' && TrimBlanks(key) == key;
}

bool TIniDocument::CanStoreValue(const QByteArray& value) {
    return !HasBinaryByte(value) && !value.contains('\n') && !value.contains('\r');
}

QByteArray TIniDocument::EncodeValue(const QByteArray& value) {
    // The reader drops blanks around a value and one pair of quotes; quoting such a value makes
    // it read back as written.
    const bool needsQuotes =
        !value.isEmpty() && (IsBlank(value[0]) || IsBlank(value.back()) ||
                             (value.size() >= 2 && IsQuote(value[0]) && value.back() == value[0]));
    return needsQuotes ? '"' + value + '"' : value;
}

bool TIniDocument::Set(const QByteArray& section, const QByteArray& key, const QByteArray& value,
                       bool* changed) {
    if (changed) *changed = false;
    if (!CanStoreSection(section) || !CanStoreKey(key) || !CanStoreValue(value)) return false;
    const QByteArray encoded = EncodeValue(value);

    const qsizetype at = FindLine(section, key);
    if (at >= 0) {
        const QByteArray& old = m_lines[at].text;
        const QByteArray text = old.left(old.indexOf('=') + 1) + encoded;
        if (text == old) return true;
        m_lines[at] = ParseLine(text);
        if (changed) *changed = true;
        return true;
    }

    const QByteArray want = section.toLower();
    qsizetype header = -1, lastKey = -1;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Line& l = m_lines[i];
        if (l.kind == Kind::Section) {
            if (header >= 0) break;
            if (l.name.toLower() == want) header = lastKey = i;
        } else if (header >= 0 && l.kind == Kind::Key) {
            lastKey = i;
        }
    }
    if (header >= 0) {
        m_lines.insert(lastKey + 1, ParseLine(key + '=' + encoded));
    } else {
        if (!m_lines.isEmpty() && m_lines.back().kind != Kind::Blank)
            m_lines.append(ParseLine(QByteArray()));
        m_lines.append(ParseLine('[' + section + ']'));
        m_lines.append(ParseLine(key + '=' + encoded));
    }
    Reindex();
    if (changed) *changed = true;
    return true;
}

bool TIniDocument::Remove(const QByteArray& section, const QByteArray& key) {
    const QByteArray want = section.toLower(), wantKey = key.toLower();
    bool inSection = false, removed = false;
    for (qsizetype i = 0; i < m_lines.size();) {
        const Line& l = m_lines[i];
        if (l.kind == Kind::Section) inSection = l.name.toLower() == want;
        if (inSection && l.kind == Kind::Key && l.name.toLower() == wantKey) {
            m_lines.removeAt(i);
            removed = true;
            continue;
        }
        ++i;
    }
    if (removed) Reindex();
    return removed;
}

int TIniDocument::KeyCount() const {
    int n = 0;
    for (const Line& l : m_lines)
        n += l.kind == Kind::Key;
    return n;
}

QByteArray TIniDocument::Serialize() const {
    QByteArray text;
    for (const Line& l : m_lines) {
        if (l.kind == Kind::Damaged) continue;
        text += l.text;
        text += m_eol;
    }
    // A line of mark bytes alone (kept after a damaged first line was left out) would read back
    // as a mark and be dropped, so the file would change at every write: a blank line first.
    if (m_encoding != Encoding::Plain && text.startsWith("\xEF\xBB\xBF")) text.prepend(m_eol);
    switch (m_encoding) {
    case Encoding::Plain:
        // With a damaged first line left out, the text could begin with bytes that a reader
        // takes for a byte order mark; a blank first line keeps it plain text.
        if (text.startsWith("\xEF\xBB\xBF") || text.startsWith("\xFF\xFE") ||
            text.startsWith("\xFE\xFF"))
            return m_eol + text;
        return text;
    case Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + text;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        QStringEncoder encoder(m_encoding == Encoding::Utf16LE ? QStringEncoder::Utf16LE
                                                               : QStringEncoder::Utf16BE,
                               QStringEncoder::Flag::WriteBom);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        return encoder(QString(utf8(text)));
    }
    }
    return text;
}
