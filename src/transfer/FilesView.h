#pragma once
// The files view of a browsed user (Online Users and Favorites tabs): one row per song line of
// the user's file list, and the downloads a double click or a selection starts from it.
#include "library/SongList.h"
#include "transfer/Downloads.h"
#include "transfer/TransferListModel.h"

#include <QByteArrayList>

class TFilesViewModel : public TTransferListModel {
    Q_OBJECT
public:
    enum { ColFile, ColSize, ColBitrate, ColFrequency, ColFolder };
    explicit TFilesViewModel(QObject* parent = nullptr);

    // Replaces the rows by those of the song lines (and drops the notice).
    void Fill(const QByteArrayList& lines);
    void Fill(const TSongList& lines);

    // Why the view shows no rows when a list was refused (too large); empty otherwise. Clear
    // and Fill drop it.
    QString Notice() const { return m_notice; }
    void SetNotice(const QString& text);

signals:
    void NoticeChanged(const QString& text);

private:
    void FillRows(qsizetype count, const std::function<QByteArrayView(qsizetype)>& line);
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
