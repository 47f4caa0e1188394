/*
 * Builds and parses the one-line messages of a transfer: a song request (kind byte, decimal
 * offset, path), a file-list request, an acceptance (size and limit around NumberSeparator) and a
 * refusal. Wire numbers are bare decimal digits no larger than MaxWireNumber, both when read and
 * when written. Builders return an empty array for a value they cannot send. ResolveSharedSong
 * maps a requested wire path to a native file only when it lies inside the shared folder both as
 * text and after links are resolved. IntToTimeString writes the hours:minutes:seconds text that
 * NumberOf reads back.
 */
#include "transfer/TransferProtocol.h"

#include "library/WirePath.h"

#include <QDir>
#include <QFileInfo>

namespace TransferProtocol {

QByteArray StripLineEnds(QByteArray line) {
    // Any number of trailing LineEnd bytes is removed; bytes inside the line stay.
    while (!line.isEmpty() && line.back() == LineEnd)
        line.chop(1);
    return line;
}

bool ParseWireNumber(QByteArrayView digits, qint64* value) {
    // An empty view or any non-digit fails, and *value is left unchanged on every failure.
    if (digits.isEmpty()) return false;
    qint64 v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > MaxWireNumber) return false; // never wrapped
    }
    *value = v;
    return true;
}

Request ParseRequest(QByteArrayView raw) {
    Request r;
    qsizetype end = raw.size();
    while (end > 0 && raw[end - 1] == LineEnd)
        --end;
    const QByteArrayView line = raw.first(end);
    // Trailing line ends are dropped first. An empty line returns the Request as default-built,
    // and for a file list every byte after the kind is ignored.
    if (line.isEmpty()) return r;
    if (line[0] == KindFileList) {
        r.Kind = RequestKind::FileList;
        return r;
    }
    if (line[0] != KindSong) {
        r.Kind = RequestKind::Other;
        return r;
    }
    r.Kind = RequestKind::Song;
    qsizetype i = 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    qint64 offset = 0;
    // The offset is the run of digits after the kind byte, and the rest is the path. No digits at
    // all gives offset 0 (ParseWireNumber fails on an empty view), as does a run that exceeds
    // MaxWireNumber.
    if (!ParseWireNumber(line.sliced(1, i - 1), &offset)) offset = 0;
    r.Offset = offset;
    r.Path = line.sliced(i).toByteArray();
    return r;
}

QByteArray SongRequest(qint64 offset, QByteArrayView remotePath) {
    if (offset < 0 || offset > MaxWireNumber) return QByteArray();
    QByteArray r;
    r.reserve(remotePath.size() + 12);
    r += KindSong;
    r += QByteArray::number(offset);
    r += remotePath;
    return r;
}

QByteArray FileListRequest() {
    return QByteArray(1, KindFileList);
}

QByteArray Acceptance(qint64 size, qint64 limit) {
    if (size < 0 || size > MaxWireNumber) return QByteArray();
    // Only the size makes the acceptance empty; the limit is clamped instead, so -1 is sent as 0.
    limit = qBound<qint64>(0, limit, MaxWireNumber);
    QByteArray a;
    a += KindAccept;
    a += QByteArray::number(size);
    a += NumberSeparator;
    a += QByteArray::number(limit);
    a += LineEnd;
    return a;
}

QByteArray Refusal() {
    QByteArray r;
    r += KindRefuse;
    r += LineEnd;
    return r;
}

Answer ParseAnswer(QByteArrayView raw) {
    Answer a;
    qsizetype end = raw.size();
    while (end > 0 && raw[end - 1] == LineEnd)
        --end;
    const QByteArrayView line = raw.first(end);
    // Anything not starting with KindAccept returns the Answer as built, neither accepted nor
    // marked malformed. "<accept>5000<sep>3" gives Size 5000 and Limit 3.
    if (line.isEmpty() || line[0] != KindAccept) return a;
    const QByteArrayView rest = line.sliced(1);
    const qsizetype sep = rest.indexOf(NumberSeparator);
    qint64 size = 0, limit = 0;
    if (sep < 0 || !ParseWireNumber(rest.first(sep), &size) ||
        !ParseWireNumber(rest.sliced(sep + 1), &limit)) {
        a.Malformed = true;
        return a;
    }
    a.Accepted = true;
    a.Size = size;
    a.Limit = limit;
    return a;
}

bool HasMp3Extension(QByteArrayView wirePath) {
    const qsizetype sep = qMax(wirePath.lastIndexOf('\\'), wirePath.lastIndexOf('/'));
    const qsizetype dot = wirePath.lastIndexOf('.');
    // The extension must come after the last separator of either kind, so a dot in a folder name
    // does not count. The comparison lowers the case, so ".MP3" passes.
    if (dot < 0 || dot < sep) return false;
    return wirePath.sliced(dot).toByteArray().toLower() == ".mp3";
}

QString ResolveSharedSong(QByteArrayView wirePath, const QString& sharedFolder) {
    if (sharedFolder.isEmpty() || wirePath.contains('\0')) return QString();
    QString folder = sharedFolder;
    // The appended separator keeps folder "/music" from matching "/music2/x.mp3". A path equal to
    // the prefix itself is refused.
    if (!folder.endsWith('/') && !folder.endsWith(QDir::separator())) folder += '/';
    const QByteArray prefix = NativeToWire(folder);
    if (!wirePath.startsWith(prefix) || wirePath.size() == prefix.size()) return QString();
    if (!HasMp3Extension(wirePath)) return QString();

    const QString native = WireToNative(wirePath);
    // The prefix alone lets "<folder>..\..\x.mp3" climb out; no component may step around.
    for (const QStringView part : QStringView(native).split(u'/')) {
        if (part == u"." || part == u"..") return QString();
    }
    const QFileInfo file(native);
    const QString real = file.canonicalFilePath();
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty() || realFolder.isEmpty() || !file.isFile()) return QString();
    // canonicalFilePath resolves links and is empty for a missing file. Comparing with the
    // canonical folder plus "/" refuses a link inside the folder that leads outside it. The native
    // path is returned, not the canonical one.
    if (!real.startsWith(realFolder + '/')) return QString();
    return native;
}

} // namespace TransferProtocol

QString IntToTimeString(qint64 seconds) {
    // Hours are not wrapped or limited to two digits: 360307 gives "100:05:07".
    if (seconds < 0) return QStringLiteral("Number out of range");
    const qint64 h = seconds / 3600;
    const qint64 m = (seconds % 3600) / 60;
    const qint64 s = seconds % 60;
    auto two = [](qint64 v) { return QString::number(v).rightJustified(2, '0'); };
    return two(h) + ':' + two(m) + ':' + two(s);
}
