#include "transfer/FilesView.h"

#include "base/TextCodec.h"

#include <algorithm>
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
    // A peer's list may hold any number: one past what an integer holds shows nothing rather
    // than an undefined conversion.
    if (!ok || !std::isfinite(hz) || std::fabs(hz) >= 9.0e18) return QString();
    return QString::number(qint64(std::nearbyint(hz / 1000.0)));
}

TFilesViewModel::TFilesViewModel(QObject* parent)
    : QAbstractTableModel(parent), m_captions({"File", "Size", "kb/s", "kHz", "Folder"}) {}

void TFilesViewModel::Fill(const QByteArrayList& lines) {
    TSongList list;
    for (const QByteArray& line : lines)
        list.Append(line);
    Replace(list);
}

void TFilesViewModel::Fill(const TSongList& lines) {
    Replace(lines);
}

void TFilesViewModel::Replace(const TSongList& lines) {
    ResetSortColumn();
    SetNotice(QString());
    beginResetModel();
    // Shares the bytes of the user's list; only the row order is the view's own.
    m_lines = lines;
    m_order.resize(size_t(m_lines.Count()));
    for (size_t i = 0; i < m_order.size(); ++i)
        m_order[i] = int(i);
    endResetModel();
}

void TFilesViewModel::Clear() {
    if (m_order.empty() && m_lines.IsEmpty()) return;
    beginResetModel();
    m_lines.Clear();
    m_order.clear();
    m_order.shrink_to_fit();
    endResetModel();
}

void TFilesViewModel::SetNotice(const QString& text) {
    if (text == m_notice) return;
    m_notice = text;
    emit NoticeChanged(m_notice);
}

QString TFilesViewModel::Cell(QByteArrayView line, int column) const {
    const qsizetype tab = line.indexOf('\t');
    const QByteArrayView full = tab >= 0 ? line.first(tab) : line;
    if (column == ColFile || column == ColFolder) {
        const qsizetype cut = full.lastIndexOf('\\');
        if (column == ColFile) return DecodeFileText(full.sliced(cut + 1).toByteArray());
        const QByteArrayView folderPath = cut >= 0 ? full.first(cut) : QByteArrayView();
        const QByteArrayView folder = folderPath.sliced(folderPath.lastIndexOf('\\') + 1);
        return "..\\" + DecodeFileText(folder.toByteArray()) + "\\";
    }
    // The fields after the name: size, kb/s, Hz.
    QByteArrayView rest = tab >= 0 ? line.sliced(tab + 1) : QByteArrayView();
    for (int field = ColSize; tab >= 0; ++field) {
        const qsizetype next = rest.indexOf('\t');
        const QByteArrayView value = next >= 0 ? rest.first(next) : rest;
        if (field == column)
            return column == ColFrequency ? KiloHertzText(value) : QString::fromLatin1(value);
        if (next < 0) break;
        rest = rest.sliced(next + 1);
    }
    return QString();
}

QString TFilesViewModel::CellAt(int row, int column) const {
    if (row < 0 || row >= Count() || column < 0 || column >= m_captions.size()) return QString();
    return Cell(m_lines.Line(m_order[size_t(row)]), column);
}

QStringList TFilesViewModel::RowAt(int row) const {
    if (row < 0 || row >= Count()) return QStringList();
    QStringList cells;
    for (int c = 0; c < m_captions.size(); ++c)
        cells << CellAt(row, c);
    return cells;
}

void TFilesViewModel::SortByColumn(int column) {
    if (column < 0 || column >= m_captions.size()) return;
    m_descending = (m_sortColumn == column) ? !m_descending : false;
    m_sortColumn = column;
    const bool desc = m_descending;
    emit layoutAboutToBeChanged();
    // The keys of the one column, made once for the sort and dropped after it.
    if (column == ColSize || column == ColBitrate || column == ColFrequency) {
        std::vector<double> keys(size_t(m_lines.Count()));
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = Cell(m_lines.Line(qsizetype(i)), column).toDouble();
        std::stable_sort(m_order.begin(), m_order.end(), [&](int a, int b) {
            return desc ? keys[size_t(a)] > keys[size_t(b)] : keys[size_t(a)] < keys[size_t(b)];
        });
    } else {
        std::vector<QString> keys(size_t(m_lines.Count()));
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = Cell(m_lines.Line(qsizetype(i)), column);
        std::stable_sort(m_order.begin(), m_order.end(), [&](int a, int b) {
            const int c = QString::compare(keys[size_t(a)], keys[size_t(b)], Qt::CaseInsensitive);
            return desc ? c > 0 : c < 0;
        });
    }
    emit layoutChanged();
}

int TFilesViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

int TFilesViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_captions.size());
}

QVariant TFilesViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return QVariant();
    return CellAt(index.row(), index.column());
}

QVariant TFilesViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size() ||
        role != Qt::DisplayRole)
        return QVariant();
    return m_captions[section];
}

bool TFilesViewModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                                    int role) {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_captions.size() ||
        (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    m_captions[section] = value.toString();
    emit headerDataChanged(orientation, section, section);
    return true;
}
