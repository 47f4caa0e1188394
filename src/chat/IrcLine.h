#pragma once
// Taking received IRC lines apart and making outgoing ones safe.
#include <QByteArray>

#include <array>

// One received line split into its parts. Params[0] is the prefix (empty without one),
// Params[1] the command word, Params[2..14] the parameters; unused positions stay empty.
struct TIrcLine {
    static constexpr int ParamCount = 15;
    // Longest parameter kept; the rest of an overlong one is dropped.
    static constexpr int MaxParamLength = 512;

    QByteArray SenderNick; // text before the first "!" of the prefix; empty without "!"
    QByteArray SenderHost; // text after that "!", or the whole prefix without one
    QByteArray Command;
    QByteArray RawParams; // everything after the command word and its blank, as received
    std::array<QByteArray, ParamCount> Params;
};

// Splits one line given without its line end. Returns false (and the line must not be
// handled) when it has more parameters than the 13 positions hold.
bool SplitIrcLine(const QByteArray& line, TIrcLine& out);

// Longest line body that fits the protocol's 512 bytes together with CR LF.
constexpr int IrcMaxLineBody = 510;

// Makes text fit to go out as exactly one protocol line: CR, LF and NUL become blanks, so no
// part of a parameter can start a second line, and the text is cut to IrcMaxLineBody bytes
// (never inside a UTF-8 sequence).
QByteArray MakeIrcLineSafe(const QByteArray& line);

// Cuts text to at most max bytes without splitting a UTF-8 sequence at the end.
QByteArray CutIrcText(const QByteArray& text, int max);

// ASCII-only case-insensitive comparison, as nicks and channel names are compared.
bool IrcSameName(const QByteArray& a, const QByteArray& b);

// True for a channel name: first character "#" or "&".
bool IsIrcChannelName(const QByteArray& name);
