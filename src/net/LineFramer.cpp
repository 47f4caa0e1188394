#include "net/LineFramer.h"

#include <algorithm>
#include <cstring>

void TLineFramer::Append(const QByteArray& bytes) {
    m_data.append(bytes);
}

void TLineFramer::Prepend(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    m_data = bytes + m_data.mid(m_start);
    m_start = 0;
    m_scanned = 0;
}

TLineFramer::TResult TLineFramer::Next(const QByteArray& lineEnd, qsizetype limit,
                                       QByteArray* line) {
    if (lineEnd.isEmpty()) return TResult::NeedMore;
    if (m_scannedFor != lineEnd) {
        m_scannedFor = lineEnd;
        m_scanned = m_start;
    }
    // Resume the search where the last one stopped, so a line that trickles in byte by byte
    // costs linear time instead of rescanning the whole buffer on every arrival.
    const qsizetype from = std::max(m_start, m_scanned);
    const qsizetype pos = m_data.indexOf(lineEnd, from);
    if (pos < 0) {
        m_scanned = std::max(m_start, m_data.size() - lineEnd.size() + 1);
        return Size() > limit ? TResult::TooLong : TResult::NeedMore;
    }
    const qsizetype length = pos - m_start + lineEnd.size();
    if (length > limit) return TResult::TooLong;
    *line = m_data.mid(m_start, length);
    Consume(length);
    return TResult::Line;
}

qsizetype TLineFramer::Take(char* buffer, qsizetype maxCount) {
    const qsizetype count = std::min(Size(), std::max<qsizetype>(maxCount, 0));
    if (count > 0) std::memcpy(buffer, m_data.constData() + m_start, size_t(count));
    Consume(count);
    return count;
}

QByteArray TLineFramer::TakeAll() {
    QByteArray all = m_data.mid(m_start);
    Clear();
    return all;
}

void TLineFramer::Clear() {
    m_data.clear();
    m_start = 0;
    m_scanned = 0;
}

void TLineFramer::Consume(qsizetype count) {
    m_start += count;
    if (m_start >= m_data.size()) {
        Clear();
    } else if (m_start > 4096 && m_start * 2 > m_data.size()) {
        // Drop the bytes handed out once they are the larger part of the buffer.
        m_data.remove(0, m_start);
        m_scanned = std::max<qsizetype>(0, m_scanned - m_start);
        m_start = 0;
    }
}
