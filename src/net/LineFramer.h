#pragma once
// Received bytes waiting to be read, cut into lines on demand. Used by TWSocket's line mode;
// kept apart so that the framing can be tested and fuzzed without a socket.
#include <QByteArray>

class TLineFramer {
public:
    enum class TResult { Line, NeedMore, TooLong };

    void Append(const QByteArray& bytes);
    // Puts bytes back in front of what is waiting (a line handed out but not read).
    void Prepend(const QByteArray& bytes);

    // The next line including its line end. TooLong when more than limit bytes wait without a
    // line end among them (or the line with its end is longer than limit); nothing is taken then.
    TResult Next(const QByteArray& lineEnd, qsizetype limit, QByteArray* line);

    // Raw reads, for when line mode is off.
    qsizetype Take(char* buffer, qsizetype maxCount);
    QByteArray TakeAll();

    qsizetype Size() const { return m_data.size() - m_start; }
    bool IsEmpty() const { return Size() == 0; }
    void Clear();

private:
    void Consume(qsizetype count);

    QByteArray m_data;
    qsizetype m_start = 0;   // bytes before m_start were handed out already
    qsizetype m_scanned = 0; // no line end begins before this offset (for the last line end)
    QByteArray m_scannedFor; // the line end m_scanned was computed for
};
