/*
 * Byte-wise clean-up helpers for song names and queries. RemoveEvery is the shared core of both
 * pattern lists. ImproveMP3FileName applies its steps in a fixed order: lower-casing, the first
 * capital, blanks for underscores, spaced dashes, capitals after blanks, and junk removal. The
 * junk patterns are therefore matched against the re-cased text.
 */
#include "library/StringHandling.h"

#include <cstring>

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}

// Deletes every occurrence of pattern, also those that a deletion brings together, exactly as
// deleting the first occurrence over and over would, in one pass: an occurrence can only end
// at the byte just added, since the text kept so far holds none.
void RemoveEvery(QByteArray& text, const QByteArray& pattern) {
    const qsizetype n = pattern.size();
    // When pattern does not occur at all, text is left untouched and is not copied.
    if (n == 0 || !text.contains(pattern)) return;
    QByteArray out;
    out.reserve(text.size());
    // For example, with text "aabb" and pattern "ab": out grows to "aab", whose tail matches and
    // is chopped to "a", then "ab" is chopped to "". That is the same as deleting "ab" twice.
    for (const char c : std::as_const(text)) {
        out.append(c);
        // Comparing the last byte first skips the memcmp for most bytes.
        if (out.size() >= n && c == pattern.back() &&
            std::memcmp(out.constData() + out.size() - n, pattern.constData(), size_t(n)) == 0)
            out.chop(n);
    }
    text = out;
}

void RemoveAllOf(QByteArray& text, std::initializer_list<const char*> patterns) {
    // Each pattern sees the text the previous ones left, so the order of the list matters.
    for (const char* p : patterns)
        RemoveEvery(text, QByteArray(p));
}

} // namespace

void LoadMemoFromMemoryStream(QByteArrayList& lines, const QByteArray& stream) {
    const char* data = stream.constData();
    // The last byte marks the end of the data and is never read into a line.
    const qsizetype end = stream.size() - 1;
    qsizetype p = 0;
    // An empty stream gives end -1, so no line is read at all.
    while (p < end) {
        const qsizetype start = p;
        while (p < end && data[p] != '\r' && data[p] != '\n')
            ++p;
        // The NUL search covers only this line. The bytes after the NUL are dropped, but the scan
        // still runs on to the line end.
        const char* nul = static_cast<const char*>(std::memchr(data + start, 0, size_t(p - start)));
        lines.append(QByteArray(data + start, nul ? nul - (data + start) : p - start));
        // CR LF is one line end, and a lone CR or LF is another. LF followed by CR counts as two,
        // leaving an empty line between them. A line end right before the last byte adds no empty
        // line after it.
        if (p < end && data[p] == '\r') {
            ++p;
            if (p < end && data[p] == '\n') ++p;
        } else if (p < end && data[p] == '\n') {
            ++p;
        }
    }
}

QByteArray FixMultiQuery(const QByteArray& query) {
    qsizetype first = 0;
    qsizetype last = query.size();
    // Every byte up to blank, read unsigned, is trimmed, so bytes above 127 stay. For example, two
    // blanks, "a b/c" and a tab become "a+b%2Fc".
    while (first < last && uchar(query[first]) <= ' ')
        ++first;
    while (last > first && uchar(query[last - 1]) <= ' ')
        --last;
    QByteArray out;
    out.reserve(last - first);
    for (qsizetype i = first; i < last; ++i) {
        const char c = query[i];
        if (c == ' ')
            out.append('+');
        else if (c == '/')
            out.append("%2F");
        else if (c == '"')
            out.append("%22");
        else
            out.append(c);
    }
    return out;
}

QByteArray TaBortSpecialTecken(const QByteArray& text) {
    QByteArray out = text;
    RemoveAllOf(out, {":", "*", "?", "&nbsp;", "&amp;", "- [hold shift to download]", "&Agrave;",
                      "&luml;", "&Aring;", "&raquo;", "\"", ".mp3", "&quot;", "/"});
    return out;
}

void ReplaceChar(QByteArray& text, char oldChar, char newChar) {
    text.replace(oldChar, newChar);
}

void SpaceAroundDashes(QByteArray& text) {
    if (!text.contains('-')) return;
    QByteArray out;
    out.reserve(text.size() + text.size() / 2);
    // For example, "a-b" becomes "a - b" and "-a" becomes "- a". "a--b" becomes "a - - b", because
    // the blank written after the first dash already stands before the second.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '-') {
            out.append(c);
            continue;
        }
        // "Before" is the text as it stands, with the blanks inserted so far.
        if (!out.isEmpty() && out.back() != ' ') out.append(' ');
        out.append('-');
        if (i + 1 < text.size() && text[i + 1] != ' ') out.append(' ');
    }
    text = out;
}

void CapitalizeAfterSpaces(QByteArray& text) {
    // The loop starts at index 1, so the first byte is never changed here.
    for (qsizetype i = 1; i < text.size(); ++i)
        if (text[i - 1] == ' ') text[i] = Upper(text[i]);
}

void RemoveJunkWords(QByteArray& text) {
    RemoveAllOf(text, {"Mono - Excerpt - ", "img src=\"", "alt=\"", "http://", "Http://", "HTTP://",
                       "www.", "WWW.", "Stereo - Excerpt - ", "Name=", "name="});
}

QByteArray ImproveMP3FileName(const QByteArray& name) {
    QByteArray out = name;
    for (char& c : out)
        c = Lower(c);
    if (!out.isEmpty()) out[0] = Upper(out[0]);
    ReplaceChar(out, '_', ' ');
    SpaceAroundDashes(out);
    CapitalizeAfterSpaces(out);
    RemoveJunkWords(out);
    return out;
}

bool AllowMP3Name(const QByteArray& name) {
    static const char* const kRejected[] = {
        "ttp://",   "Font Size", "/1", "../",     "\xAC",      "\xB7",        "\xBD", "\xC1",
        "\xB9\xBE", "\xF7",      "//", "quality", "Font Face", "Onmouseover", "/a",   "Img Src=",
    };
    // A single hit of any pattern rejects the name, matched case-sensitively.
    for (const char* r : kRejected)
        if (name.contains(r)) return false;
    return true;
}
