#pragma once
// Tells when the entries of watched folders change: a file or folder made, removed, renamed or
// given other attributes, or a song file written and closed (which a plain watch of the folder
// would not tell). On Linux one inotify descriptor serves every folder; elsewhere
// QFileSystemWatcher does, which does not see a file rewritten in place.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QSocketNotifier;

class TFolderWatcher : public QObject {
    Q_OBJECT
public:
    explicit TFolderWatcher(QObject* parent = nullptr);
    ~TFolderWatcher() override;

    // Returns the folders that could not be watched; *limitReached tells whether the system's
    // limit of watches (or its memory) refused one, as against a folder gone since.
    QStringList AddFolders(const QStringList& folders, bool* limitReached);
    void RemoveFolders(const QStringList& folders);
    // False once the folder's watch has ended: it was removed, or moved away (its watch would
    // report the folder's new place under the old name).
    bool IsWatching(const QString& folder) const;

signals:
    // folder as it was added.
    void FolderChanged(const QString& folder);
    // Changes were lost (the system's queue overflowed): every folder may have changed.
    void ChangesLost();

private:
    void ReadEvents();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    // Watch -> the folders added under it: two names of one folder share a watch.
    QHash<int, QStringList> m_folders;
    QHash<QString, int> m_watches;
    QFileSystemWatcher* m_portable = nullptr;
};
