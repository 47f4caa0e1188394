#include "transfer/FilesView.h"

#include "app/TextCodec.h"

#include <cmath>

QByteArray SongLineFileName(QByteArrayView line) {
    const qsizetype tab = line.indexOf('\t');
    const QByteArrayView full = tab >= 0 ? line.first(tab) : line;
    return full.sliced(full.lastIndexOf('\\') + 1).toByteArray();
}

TDownloadSource SourceFromSongLine(const TPeerInfo& user, QByteArrayView line) {
    const QList<QByteArray> fields = line.toByteArray().split('\t');
    return SourceFromRemotePath(user, fields.value(0), QString::fromLatin1(fields.value(1)));
}

int FindSongLine(const QByteArrayList& lines, const QString& caption) {
    for (int i = 0; i < lines.size(); ++i)
        if (DecodeFileText(SongLineFileName(lines[i])) == caption) return i;
    return -1;
}

int FindSongLine(const TSongList& lines, const QString& caption) {
    for (qsizetype i = 0; i < lines.Count(); ++i)
        if (DecodeFileText(SongLineFileName(lines.Line(i))) == caption) return int(i);
    return -1;
}

QString KiloHertzText(QByteArrayView hertz) {
    if (hertz.trimmed().isEmpty()) return QString();
    bool ok = false;
    const double hz = hertz.toByteArray().trimmed().toDouble(&ok);
    if (!ok) return QString();
    return QString::number(qint64(std::nearbyint(hz / 1000.0)));
}

TFilesViewModel::TFilesViewModel(QObject* parent)
    : TTransferListModel({"File", "Size", "kb/s", "kHz", "Folder"}, parent) {
    SetNumericColumns({ColSize, ColBitrate, ColFrequency});
}

void TFilesViewModel::Fill(const QByteArrayList& lines) {
    FillRows(lines.size(), [&](qsizetype i) { return QByteArrayView(lines[i]); });
}

void TFilesViewModel::Fill(const TSongList& lines) {
    FillRows(lines.Count(), [&](qsizetype i) { return lines.Line(i); });
}

void TFilesViewModel::SetNotice(const QString& text) {
    if (text == m_notice) return;
    m_notice = text;
    emit NoticeChanged(m_notice);
}

void TFilesViewModel::FillRows(qsizetype count,
                               const std::function<QByteArrayView(qsizetype)>& line) {
    ResetSortColumn();
    SetNotice(QString());
    QList<QStringList> rows;
    rows.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QList<QByteArray> f = line(i).toByteArray().split('\t');
        const QByteArray full = f.value(0);
        const qsizetype cut = full.lastIndexOf('\\');
        const QByteArray folderPath = cut >= 0 ? full.left(cut) : QByteArray();
        const QByteArray folder = folderPath.mid(folderPath.lastIndexOf('\\') + 1);
        rows.append({DecodeFileText(full.mid(cut + 1)), QString::fromLatin1(f.value(1)),
                     QString::fromLatin1(f.value(2)), KiloHertzText(f.value(3)),
                     "..\\" + DecodeFileText(folder) + "\\"});
    }
    ReplaceRows(rows);
}
