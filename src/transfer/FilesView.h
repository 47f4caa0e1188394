#pragma once
// The files view of a browsed user (Online Users and Favorites tabs): one row per song line of
// the user's file list, and the downloads a double click or a selection starts from it.
#include "library/SongList.h"
#include "transfer/Downloads.h"

#include <QAbstractTableModel>
#include <QByteArrayList>
#include <QStringList>

#include <vector>

// The rows are made from the song lines when shown: a list of 100,000 songs costs the lines
// one buffer and an index per row, not five strings per row.
class TFilesViewModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum { ColFile, ColSize, ColBitrate, ColFrequency, ColFolder };
    explicit TFilesViewModel(QObject* parent = nullptr);

    // Replaces the rows by those of the song lines (and drops the notice).
    void Fill(const QByteArrayList& lines);
    void Fill(const TSongList& lines);
    void Clear();

    int Count() const { return int(m_order.size()); }
    QString CellAt(int row, int column) const;
    QStringList RowAt(int row) const;
    QStringList Captions() const { return m_captions; }
    // Sorts the rows by a column (size, kb/s and kHz as numbers); a second sort by the same
    // column reverses the order.
    void SortByColumn(int column);
    void ResetSortColumn() { m_sortColumn = -1; }
    int SortColumn() const { return m_sortColumn; }

    // Why the view shows no rows when a list was refused (too large); empty otherwise. Clear
    // and Fill drop it.
    QString Notice() const { return m_notice; }
    void SetNotice(const QString& text);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

signals:
    void NoticeChanged(const QString& text);

private:
    void Replace(const TSongList& lines);
    QString Cell(QByteArrayView line, int column) const;

    QStringList m_captions;
    TSongList m_lines;
    std::vector<int> m_order; // row -> line
    int m_sortColumn = -1;
    bool m_descending = false;
    QString m_notice;
};

// The file-name part of a song line's first field (after its last backslash).
QByteArray SongLineFileName(QByteArrayView line);
// The download source for one song line of a user's list.
TDownloadSource SourceFromSongLine(const TPeerInfo& user, QByteArrayView line);
// The index of the first song line whose file name equals caption; -1 when none.
int FindSongLine(const QByteArrayList& lines, const QString& caption);
int FindSongLine(const TSongList& lines, const QString& caption);
// The "kHz" text of a frequency field: Hz / 1000 to the nearest integer, halves to even; empty
// stays empty.
QString KiloHertzText(QByteArrayView hertz);
