/*
 * Splits received IRC lines into prefix, command and parameters, cuts outgoing text to a byte
 * limit without breaking a UTF-8 sequence, and compares names. SplitIrcLine fills a TIrcLine from
 * scratch on every call, MakeIrcLineSafe builds on CutIrcText, and the remaining helpers stand
 * alone.
 */
#include "chat/IrcLine.h"

namespace {

int SkipBlanks(const QByteArray& s, int pos) {
    while (pos < s.size() && s.at(pos) == ' ')
        ++pos;
    return pos;
}

} // namespace

// Example: ":nick!u@h PRIVMSG #c :hi there" gives SenderNick "nick", SenderHost "u@h", Command
// "PRIVMSG", Params[2] "#c" and Params[3] "hi there".
bool SplitIrcLine(const QByteArray& line, TIrcLine& out) {
    // Reset first, so no field of an earlier line survives into this one.
    out = TIrcLine();
    const int n = line.size();
    int pos = 0;

    QByteArray prefix;
    if (n > 0 && line.at(0) == ':') {
        const int blank = line.indexOf(' ', 1);
        prefix = blank < 0 ? line.mid(1) : line.mid(1, blank - 1);
        // A prefix with no blank after it leaves nothing more to parse.
        pos = blank < 0 ? n : SkipBlanks(line, blank + 1);
    }
    const int bang = prefix.indexOf('!');
    if (bang >= 0) {
        out.SenderNick = prefix.left(bang);
        out.SenderHost = prefix.mid(bang + 1);
    } else {
        out.SenderHost = prefix;
    }
    out.Params[0] = prefix;

    // A single word without a blank leaves the command empty and is all parameter text.
    const int blank = line.indexOf(' ', pos);
    int rest;
    if (blank < 0) {
        rest = pos;
    } else {
        out.Command = line.mid(pos, blank - pos);
        rest = SkipBlanks(line, blank + 1);
    }
    out.Params[1] = out.Command;
    out.RawParams = line.mid(rest);

    // Blanks between parameters are one separator however many there are.
    int k = 2;
    int p = rest;
    while (p < n) {
        // Checked before storing: the thirteenth parameter fills Params[14], and any further
        // token, even a trailing one, fails the whole line.
        if (k >= TIrcLine::ParamCount) return false;
        if (line.at(p) == ':') {
            // A trailing parameter takes the rest of the line, blanks included, and ends the loop.
            out.Params[k++] = line.mid(p + 1, TIrcLine::MaxParamLength);
            break;
        }
        int end = line.indexOf(' ', p);
        if (end < 0) end = n;
        // An overlong word is shortened, but the scan still moves past all of it.
        out.Params[k++] = line.mid(p, qMin(end - p, TIrcLine::MaxParamLength));
        p = SkipBlanks(line, end);
    }
    return true;
}

QByteArray CutIrcText(const QByteArray& text, int max) {
    if (max <= 0) return {};
    if (text.size() <= max) return text;
    // When the first dropped byte continues a UTF-8 sequence, drop that sequence's start too.
    int cut = max;
    int c = cut;
    // Walks back from the first dropped byte over at most two continuation bytes. For example,
    // with max 2 on "a" followed by a two-byte "é", it finds the lead byte at 1, so only "a" is
    // kept.
    while (c > 0 && c > cut - 3 && (uchar(text.at(c)) & 0xC0) == 0x80)
        --c;
    if (c < cut && (uchar(text.at(c)) & 0xC0) == 0xC0) cut = c;
    return text.left(cut);
}

QByteArray MakeIrcLineSafe(const QByteArray& line) {
    // Cut first: replacing bytes keeps the length, so the result stays within IrcMaxLineBody.
    QByteArray safe = CutIrcText(line, IrcMaxLineBody);
    for (char& c : safe) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return safe;
}

bool IrcSameName(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i) {
        char x = a.at(i), y = b.at(i);
        // Only A to Z fold; bytes outside ASCII must match exactly.
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsIrcChannelName(const QByteArray& name) {
    return !name.isEmpty() && (name.at(0) == '#' || name.at(0) == '&');
}
