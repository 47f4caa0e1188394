#pragma once
// Reads standard input on the event loop and hands it over line by line.
#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class TStdinReader : public QObject {
    Q_OBJECT
public:
    // A line longer than this is answered as an error and skipped up to its line end.
    static constexpr qsizetype MaxLine = 1 << 20;

    // fd -1: no descriptor, the bytes come through Feed only.
    explicit TStdinReader(int fd = 0, QObject* parent = nullptr);
    // Hands over bytes as if read; exposed so the splitting can be tested without a descriptor.
    void Feed(const QByteArray& bytes);
    void FeedEnd();

signals:
    void LineRead(const QByteArray& line);
    void LineTooLong();
    void EndOfInput();

private:
    void OnReadable();

    int m_fd;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_pending;
    bool m_skipping = false;
    bool m_ended = false;
};
