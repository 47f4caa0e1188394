#pragma once
// A zip archive of one entry whose bytes are deflated while they are still being produced: the
// caller feeds them as they come and a helper thread compresses what it has been given, so that
// a slow, high compression level costs little more than the producing itself. The helper touches
// nothing but the copies it was handed; Finish (or the destructor) waits for it.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

namespace ZipService {

class TStreamedEntry {
public:
    // name: a plain file name (see IsSafeEntryName); level: deflate level 1..9.
    TStreamedEntry(const QByteArray& name, int level);
    ~TStreamedEntry();
    TStreamedEntry(const TStreamedEntry&) = delete;
    TStreamedEntry& operator=(const TStreamedEntry&) = delete;

    // Appends bytes to the entry (they are copied).
    void Feed(QByteArrayView bytes);
    // The number of bytes fed so far.
    qint64 Fed() const { return m_fed; }
    // Ends the entry and returns the whole archive; empty when it cannot be built (a bad name or
    // level, no memory, or an entry too large for a plain archive), with *error saying why.
    QByteArray Finish(QString* error = nullptr);

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
    QByteArray m_name;
    QByteArray m_pending; // fed bytes not yet handed to the helper
    qint64 m_fed = 0;
    bool m_finished = false;
};

} // namespace ZipService
