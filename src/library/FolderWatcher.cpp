/*
 * Watches folders through one nonblocking inotify descriptor on Linux, and through
 * QFileSystemWatcher on other systems or when inotify cannot be opened. On the inotify path,
 * m_watches maps each added name to its watch and m_folders maps a watch back to every name added
 * under it. Two names of one folder therefore share a watch, and each name is reported. ReadEvents
 * drains the descriptor, folds the events into a list of changed folders, and signals each folder
 * once, after a single ChangesLost when the queue overflowed.
 */
#include "library/FolderWatcher.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

bool EndsWithMp3(const char* name) {
    const size_t len = std::strlen(name);
    // The match is case-sensitive: "SONG.MP3" does not count.
    return len >= 4 && std::memcmp(name + len - 4, ".mp3", 4) == 0;
}

} // namespace

TFolderWatcher::TFolderWatcher(QObject* parent) : QObject(parent) {
#ifdef __linux__
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TFolderWatcher::ReadEvents);
        return;
    }
#endif
    // Reached on other systems, or on Linux when inotify_init1 fails.
    m_portable = new QFileSystemWatcher(this);
    connect(m_portable, &QFileSystemWatcher::directoryChanged, this,
            &TFolderWatcher::FolderChanged);
}

TFolderWatcher::~TFolderWatcher() {
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    if (m_fd >= 0) ::close(m_fd);
}

QStringList TFolderWatcher::AddFolders(const QStringList& folders, bool* limitReached) {
    *limitReached = false;
    if (m_portable) {
        const QStringList failed = m_portable->addPaths(folders);
        for (const QString& folder : failed) {
            // QFileSystemWatcher gives no reason, so a failed folder that still exists is taken to
            // have hit the limit.
            if (QFileInfo::exists(folder)) *limitReached = true;
        }
        return failed;
    }
    QStringList failed;
#ifdef __linux__
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                          IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    for (const QString& folder : folders) {
        // A name already watched is neither added again nor reported as failed.
        if (m_watches.contains(folder)) continue;
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), mask);
        if (wd < 0) {
            if (errno == ENOSPC || errno == ENOMEM) *limitReached = true;
            failed << folder;
            continue;
        }
        m_watches.insert(folder, wd);
        // inotify returns the existing watch for a folder already watched under another name, so
        // this name joins that watch's list.
        m_folders[wd] << folder;
    }
#endif
    return failed;
}

void TFolderWatcher::RemoveFolders(const QStringList& folders) {
    if (m_portable) {
        m_portable->removePaths(folders);
        return;
    }
#ifdef __linux__
    for (const QString& folder : folders) {
        const auto it = m_watches.find(folder);
        if (it == m_watches.end()) continue;
        const int wd = *it;
        m_watches.erase(it);
        QStringList& names = m_folders[wd];
        names.removeAll(folder);
        // The kernel watch is removed only when its last name goes.
        if (names.isEmpty()) {
            m_folders.remove(wd);
            ::inotify_rm_watch(m_fd, wd);
        }
    }
#endif
}

bool TFolderWatcher::IsWatching(const QString& folder) const {
    return m_portable ? m_portable->directories().contains(folder) : m_watches.contains(folder);
}

void TFolderWatcher::ReadEvents() {
#ifdef __linux__
    alignas(inotify_event) char buffer[16 * 1024];
    QStringList changed;
    bool lost = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        // Each event is its header plus len name bytes; the loop stops once a full header no
        // longer fits.
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                lost = true;
                continue;
            }
            const auto it = m_folders.constFind(event->wd);
            if (it == m_folders.cend()) continue;
            // Other files written in a shared folder (a log, a picture) change no song line.
            const bool written = (event->mask & IN_CLOSE_WRITE) && !(event->mask & IN_ISDIR);
            // A file written and closed counts only when its name ends in ".mp3"; writing
            // "cover.jpg" reports nothing.
            if (written && !(event->len && EndsWithMp3(event->name))) continue;
            for (const QString& folder : *it)
                if (!changed.contains(folder)) changed << folder;
            if (event->mask & (IN_IGNORED | IN_MOVE_SELF)) {
                // The folder is gone, or no longer where it was watched: its watch ends.
                for (const QString& folder : *it)
                    m_watches.remove(folder);
                m_folders.remove(event->wd);
                // With IN_IGNORED the kernel has already dropped the watch; a moved folder's watch
                // is removed here.
                if (!(event->mask & IN_IGNORED)) ::inotify_rm_watch(m_fd, event->wd);
            }
        }
    }
    // ChangesLost comes before the folder signals of the same drain.
    if (lost) emit ChangesLost();
    for (const QString& folder : changed)
        emit FolderChanged(folder);
#endif
}
