/*
 * Turns the song lines of a browsed user's list into table rows, and parses the tab-separated
 * fields of a single line. No cell strings are stored: CellText and NumberAt split the line again
 * each time via TSongLineFields on m_lines.Tail(RecordAt(row)). Sorting only records a
 * row-to-record permutation in m_order, and an empty m_order means list order. Fill, Replace and
 * Clear reset the lines and that permutation together, so no stale order indexes a new list.
 */
#include "transfer/FilesView.h"

#include "base/TextCodec.h"

#include <cmath>

// lastIndexOf gives -1 when there is no backslash, so the slice starts at 0 and keeps the whole
// first field; "Music\Rock\a.mp3\t123" gives "a.mp3".
QByteArray SongLineFileName(QByteArrayView line) {
    const qsizetype tab = line.indexOf('\t');
    const QByteArrayView full = tab >= 0 ? line.first(tab) : line;
    return full.sliced(full.lastIndexOf('\\') + 1).toByteArray();
}

TDownloadSource SourceFromSongLine(const TPeerInfo& user, QByteArrayView line) {
    // A missing field comes back from value() as an empty array, so a line with only a name still
    // yields a source.
    const QList<QByteArray> fields = line.toByteArray().split('\t');
    TDownloadSource source =
        SourceFromRemotePath(user, fields.value(0), QString::fromLatin1(fields.value(1)));
    // The bit rate the list gives, for the check of the finished song; not a number is 0.
    source.Bitrate = qMax(0, fields.value(2).trimmed().toInt());
    return source;
}

int FindSongLine(const QByteArrayList& lines, const QString& caption) {
    for (int i = 0; i < lines.size(); ++i)
        if (DecodeFileText(SongLineFileName(lines[i])) == caption) return i;
    return -1;
}

int FindSongLine(const TSongRecords& lines, const QString& caption) {
    for (qsizetype i = 0; i < lines.Count(); ++i)
        if (DecodeFileText(SongLineFileName(lines.Tail(i))) == caption) return int(i);
    return -1;
}

std::optional<qint64> KiloHertz(QByteArrayView hertz) {
    // An empty or whitespace-only field has no value.
    if (hertz.trimmed().isEmpty()) return std::nullopt;
    bool ok = false;
    const double hz = hertz.toByteArray().trimmed().toDouble(&ok);
    // A peer's list may hold any number: one past what an integer holds shows nothing rather
    // than an undefined conversion.
    if (!ok || !std::isfinite(hz) || std::fabs(hz) >= 9.0e18) return std::nullopt;
    // "44100" gives 44.1, which rounds to 44. "22500" gives 22.5, which rounds to 22 because
    // nearbyint rounds halves to even in the default rounding mode.
    return qint64(std::nearbyint(hz / 1000.0));
}

QString KiloHertzText(QByteArrayView hertz) {
    const std::optional<qint64> khz = KiloHertz(hertz);
    return khz ? QString::number(*khz) : QString();
}

TSongLineFields::TSongLineFields(QByteArrayView line) {
    const qsizetype tab = line.indexOf('\t');
    FullName = tab >= 0 ? line.first(tab) : line;
    // A line with no tab has only a name, and the other views stay empty.
    if (tab < 0) return;
    // The fields after the name: size, kb/s, Hz (then the mode).
    QByteArrayView rest = line.sliced(tab + 1);
    // Fields are taken in order until the tabs run out: "a.mp3\t100\t128" gives Size "100",
    // Bitrate "128" and an empty Hertz. The mode after Hertz is cut off at its tab.
    for (QByteArrayView* field : {&Size, &Bitrate, &Hertz}) {
        const qsizetype next = rest.indexOf('\t');
        *field = next >= 0 ? rest.first(next) : rest;
        if (next < 0) break;
        rest = rest.sliced(next + 1);
    }
}

TFilesViewModel::TFilesViewModel(QObject* parent)
    : TTableModel({"File", "Size", "kb/s", "kHz", "Folder"}, RepeatClick::Descend, parent) {
    // These columns sort by NumberAt rather than by text.
    SetNumericColumns({ColSize, ColBitrate, ColFrequency});
}

void TFilesViewModel::Fill(const QByteArrayList& lines) {
    TSongRecords list;
    for (const QByteArray& line : lines)
        list.Append(line);
    // Copies the lines into records and then takes the same path as a records fill.
    Replace(list);
}

void TFilesViewModel::Fill(const TSongRecords& lines) {
    Replace(lines);
}

void TFilesViewModel::Replace(const TSongRecords& lines) {
    // An old sort column and order would index rows of the previous list.
    ResetSortColumn();
    SetNotice(QString());
    beginResetModel();
    // Shares the bytes of the user's list; only the row order is the view's own.
    m_lines = lines;
    m_order.clear();
    // Frees the permutation of an earlier sort instead of keeping its capacity.
    m_order.shrink_to_fit();
    endResetModel();
}

void TFilesViewModel::Clear() {
    // No model reset, and no view refresh, when there is nothing to clear.
    if (m_lines.IsEmpty()) return;
    beginResetModel();
    m_lines.Clear();
    m_order.clear();
    m_order.shrink_to_fit();
    endResetModel();
}

void TFilesViewModel::SetNotice(const QString& text) {
    // NoticeChanged is emitted only on a real change.
    if (text == m_notice) return;
    m_notice = text;
    emit NoticeChanged(m_notice);
}

QString TFilesViewModel::CellText(int row, int column) const {
    // The tail starts at the file name: the fields after it are the line's.
    const TSongLineFields line(m_lines.Tail(RecordAt(row)));
    switch (column) {
    case ColFile:
        return DecodeFileText(line.FullName.toByteArray());
    case ColFolder: {
        const QByteArrayView folderPath = m_lines.Folder(RecordAt(row));
        // Only the last folder is shown: "Music\Rock" becomes "..\Rock\".
        const QByteArrayView folder = folderPath.sliced(folderPath.lastIndexOf('\\') + 1);
        return "..\\" + DecodeFileText(folder.toByteArray()) + "\\";
    }
    case ColSize:
        return QString::fromLatin1(line.Size);
    case ColBitrate:
        return QString::fromLatin1(line.Bitrate);
    case ColFrequency:
        return KiloHertzText(line.Hertz);
    default:
        return QString();
    }
}

TTableModel::Number TFilesViewModel::NumberAt(int row, int column) const {
    const TSongLineFields line(m_lines.Tail(RecordAt(row)));
    switch (column) {
    case ColSize:
        // A field that is no number converts to 0 and sorts as such.
        return line.Size.toByteArray().toDouble();
    case ColBitrate:
        return line.Bitrate.toByteArray().toDouble();
    case ColFrequency:
        return KiloHertz(line.Hertz).value_or(0);
    default:
        return Number();
    }
}

// The order arrives in current row numbers. Mapping each one through RecordAt lets a second sort
// build on the first, and the stored result indexes records directly.
void TFilesViewModel::ReorderRows(const QList<int>& order) {
    std::vector<int> lines;
    lines.reserve(order.size());
    for (int old : order)
        lines.push_back(int(RecordAt(old)));
    m_order = std::move(lines);
}

QString TFilesViewModel::CellAt(int row, int column) const {
    // CellText does no bounds check of its own, so out-of-range rows and columns stop here.
    if (row < 0 || row >= Count() || column < 0 || column >= Captions().size()) return QString();
    return CellText(row, column);
}

QStringList TFilesViewModel::RowAt(int row) const {
    if (row < 0 || row >= Count()) return QStringList();
    QStringList cells;
    for (int c = 0; c < Captions().size(); ++c)
        cells << CellText(row, c);
    return cells;
}
