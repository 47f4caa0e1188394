#include "search/SearchDB.h"

#include "app/ErrorLog.h"

#include <exception>

namespace {

// The text before the next TAB (all of it when there is none); the view moves past that TAB.
QByteArrayView TakeField(QByteArrayView& rest) {
    const qsizetype tab = rest.indexOf('\t');
    if (tab < 0) {
        const QByteArrayView field = rest;
        rest = QByteArrayView();
        return field;
    }
    const QByteArrayView field = rest.first(tab);
    rest = rest.sliced(tab + 1);
    return field;
}

qint32 NumberOrZero(QByteArrayView text) {
    bool ok = false;
    const int value = text.toByteArray().toInt(&ok);
    return ok ? value : 0;
}

bool IsStereo(QByteArrayView mode) {
    static const char kStereo[] = "stereo";
    if (mode.size() != 6) return false;
    for (int i = 0; i < 6; ++i) {
        char c = mode[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kStereo[i]) return false;
    }
    return true;
}

} // namespace

TSearchResult::TSearchResult(TOnlineUserRef user, QByteArrayView line) {
    try {
        // Folders end at the last "\" of the file name field; a "\" in a later field is not part
        // of the path (a song line never holds one there).
        const qsizetype tab = line.indexOf('\t');
        const QByteArrayView nameField = tab < 0 ? line : line.first(tab);
        const qsizetype slash = nameField.lastIndexOf('\\');
        QByteArrayView rest = line;
        if (slash >= 0) {
            Path = nameField.first(slash + 1).toByteArray();
            rest = line.sliced(slash + 1);
        }
        FileName = TakeField(rest).toByteArray();
        Size = TakeField(rest).toByteArray();
        Bitrate = NumberOrZero(TakeField(rest));
        Frequency = NumberOrZero(TakeField(rest));
        Stereo = IsStereo(rest);
        User = std::move(user);
    } catch (const std::exception&) {
        LogError("SearchDB/create");
    }
}

QByteArray TSearchResult::LastFolder() const {
    QByteArrayView folder = Path;
    if (folder.endsWith('\\')) folder.chop(1);
    const qsizetype slash = folder.lastIndexOf('\\');
    if (slash >= 0) folder = folder.sliced(slash + 1);
    return folder.toByteArray();
}
