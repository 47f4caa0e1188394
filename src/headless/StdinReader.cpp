/*
 * Splits bytes into lines without their line ends and signals each one with LineRead. The bytes
 * come from a descriptor, or are handed in through Feed. OnReadable passes each read to Feed, and
 * a read of zero bytes or a hard error ends the input through FeedEnd. A line that grows past
 * MaxLine is reported once and dropped up to its next line end.
 */
#include "headless/StdinReader.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

TStdinReader::TStdinReader(int fd, QObject* parent) : QObject(parent), m_fd(fd) {
    if (fd < 0) return; // fed by hand
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TStdinReader::OnReadable);
}

void TStdinReader::OnReadable() {
    char buffer[65536];
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n > 0) {
        Feed(QByteArray(buffer, qsizetype(n)));
        return;
    }
    // Both errors leave the notifier enabled, so the next activation reads again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    m_notifier->setEnabled(false);
    FeedEnd();
}

void TStdinReader::Feed(const QByteArray& bytes) {
    if (m_ended) return;
    m_pending += bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = m_pending.indexOf('\n', start);
        if (nl < 0) break;
        if (m_skipping)
            m_skipping = false;
        else
            emit LineRead(m_pending.mid(start, nl - start));
        start = nl + 1;
        // A slot of LineRead may end the input; the loop stops there and leaves the rest unsplit.
        if (m_ended) return;
    }
    m_pending.remove(0, start);
    if (m_pending.size() > MaxLine) {
        // Keep memory bounded: drop the rest of this line up to its line end.
        if (!m_skipping) emit LineTooLong();
        m_skipping = true;
        m_pending.clear();
    }
}

void TStdinReader::FeedEnd() {
    if (m_ended) return;
    // A last line without its line end still counts.
    if (!m_pending.isEmpty() && !m_skipping) emit LineRead(m_pending);
    m_pending.clear();
    m_ended = true;
    emit EndOfInput();
}
