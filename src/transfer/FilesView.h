#pragma once
// The files view of a browsed user (Online Users and Favorites tabs): one row per song line of
// the user's file list, and the downloads a double click or a selection starts from it.
#include "base/TableModel.h"
#include "library/SongList.h"
#include "transfer/Downloads.h"

#include <QByteArrayList>
#include <QStringList>

#include <optional>
#include <vector>

// The fields of one song line (full name, size, kb/s, Hz, mode, split by TAB), as views into the
// line; a field the line lacks is empty.
struct TSongLineFields {
    explicit TSongLineFields(QByteArrayView line);
    QByteArrayView FullName; // wire form, "\" between folders
    QByteArrayView Size;
    QByteArrayView Bitrate;
    QByteArrayView Hertz;
};

// The rows are made from the song records when shown: a list of 100,000 songs costs the records
// and an index per row, not five strings per row. Size, kb/s and kHz sort as numbers
// (a field that is none counts as 0); a second sort by the same column sorts the other way.
class TFilesViewModel : public TTableModel {
    Q_OBJECT
public:
    enum { ColFile, ColSize, ColBitrate, ColFrequency, ColFolder };
    explicit TFilesViewModel(QObject* parent = nullptr);

    // Replaces the rows by those of the song lines (and drops the notice).
    void Fill(const QByteArrayList& lines);
    void Fill(const TSongRecords& lines);
    void Clear();

    int Count() const override { return int(m_lines.Count()); }
    QString CellAt(int row, int column) const;
    QStringList RowAt(int row) const;

    // Why the view shows no rows when a list was refused (too large); empty otherwise. Clear
    // and Fill drop it.
    QString Notice() const { return m_notice; }
    void SetNotice(const QString& text);

signals:
    void NoticeChanged(const QString& text);

protected:
    QString CellText(int row, int column) const override;
    Number NumberAt(int row, int column) const override;
    void ReorderRows(const QList<int>& order) override;

private:
    void Replace(const TSongRecords& lines);
    qsizetype RecordAt(int row) const { return m_order.empty() ? row : m_order[size_t(row)]; }

    TSongRecords m_lines;
    // row -> line once sorted; empty while the rows are in the list's order (a list of a
    // million songs need not pay 4 MB for that).
    std::vector<int> m_order;
    QString m_notice;
};

// The file-name part of a song line's first field (after its last backslash).
QByteArray SongLineFileName(QByteArrayView line);
// The download source for one song line of a user's list.
TDownloadSource SourceFromSongLine(const TPeerInfo& user, QByteArrayView line);
// The index of the first song line whose file name equals caption; -1 when none.
int FindSongLine(const QByteArrayList& lines, const QString& caption);
int FindSongLine(const TSongRecords& lines, const QString& caption);
// The "kHz" text of a frequency field: Hz / 1000 to the nearest integer, halves to even; empty
// stays empty.
QString KiloHertzText(QByteArrayView hertz);
// Its value; none for a field that is empty or no number.
std::optional<qint64> KiloHertz(QByteArrayView hertz);
