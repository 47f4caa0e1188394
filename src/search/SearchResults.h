#pragma once
// Search results: one TSearchResult per song line a peer offered (or that a user's file list or
// a favourite holds), the list of the running search and the rows of the result list.
#include "base/TableModel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QStringList>

#include <memory>

class TOnlineUser;
class TOnlineUsers;
// Records of users online are shared: a result keeps its user's record (address, upload port)
// even after the user has left the directory.
using TOnlineUserRef = std::shared_ptr<TOnlineUser>;

class TSearchResult {
public:
    TSearchResult() = default;
    // Parses a song line: full file name (wire form, "\" between folders), size, bit rate,
    // frequency, mode, separated by TAB. Bit rate and frequency that are not numbers are 0.
    TSearchResult(TOnlineUserRef user, QByteArrayView line);

    // The user who offers the file; null when the name was not found among the users online.
    TOnlineUserRef User;
    QByteArray FileName;  // without folder
    QByteArray Path;      // the folder part of the full name, ending with "\" (empty when none)
    QByteArray Size;      // decimal bytes, as sent
    qint32 Frequency = 0; // Hz
    qint32 Bitrate = 0;   // kbit/s
    bool Stereo = false;
    // A web row's song link (http or https), fetched over HTTP instead of from a peer; empty for
    // a peer's file. A web result has no User and no Path.
    QByteArray Link;

    bool IsWeb() const { return !Link.isEmpty(); }
    // The full wire file name, as the peer's upload server expects it.
    QByteArray FullName() const { return Path + FileName; }
    // The last folder name of Path ("Beatles" for C:\Music\Beatles\).
    QByteArray LastFolder() const;
};

using TSearchResultRef = std::shared_ptr<TSearchResult>;
using TSearchResultList = QList<TSearchResultRef>;

// ---------------------------------------------------------------------------------------------
// The result list view's rows. Each row keeps the result it shows, so a double click or a
// download of the selection takes exactly that result, whoever else offers a file of that name.
// A peer's row shows its result and the result's user, formatted when shown, and sorts by their
// values. Rows of the web search engines have the same columns, given as texts; their result
// holds the song link.

class TResultListModel : public TTableModel {
    Q_OBJECT
public:
    enum Column { File, Size, Kbps, KHz, User, Speed, Ping, Folder, ColumnCount };
    // The row image's index (web rows: 0 good, 1 unknown quality, 2 poor; -1 none), given by
    // data() of the first column under this role.
    static constexpr int ImageRole = Qt::UserRole + 1;

    explicit TResultListModel(QObject* parent = nullptr);

    int Count() const override { return int(m_rows.size()); }
    // Appends the row of a peer's result (one with a user); its ping is the user's.
    void AddResultRow(TSearchResultRef result);
    // Appends a row of ColumnCount cells given as texts (missing cells are empty).
    void AddRow(const QStringList& cells, TSearchResultRef result = nullptr, int image = -1);
    void Clear();
    QStringList RowCells(int row) const;
    QString Cell(int row, int column) const;
    int RowImage(int row) const;
    // A round trip was measured for this address (0: no answer): every peer row whose user is
    // at that address shows it in its Ping cell (web rows have no user and keep theirs).
    void SetPingByAddress(const QString& address, quint32 ms);
    // The result a row shows (a web row's holds its link); null for a row out of range or a
    // row added without one.
    TSearchResultRef ResultAt(int row) const;
    // The results of the given rows, in the order given, rows without one left out.
    TSearchResultList ResultsAt(const QList<int>& rows) const;

    // The column sorted last, -1 for none: a click on it again reverses the rows.
    int Tag() const { return SortColumn(); }
    void SetTag(int column) { RememberSort(column); }
    // Columns that sort as numbers: Size, kb/s, kHz and Ping.
    static bool NumericColumn(int column);

signals:
    // A row was appended at this index (0-based).
    void RowAdded(int row);
    // The number of rows changed; the page's "(n)" label follows it.
    void CountChanged(int count);

protected:
    QString CellText(int row, int column) const override;
    Number NumberAt(int row, int column) const override;
    void ReorderRows(const QList<int>& order) override;
    QVariant CellData(int row, int column, int role) const override;

private:
    struct Row {
        TSearchResultRef Result;
        // The cells of a row given as texts; empty for a peer's row, which shows its result.
        QStringList Texts;
        quint32 Ping = 0; // a peer's row: the round trip shown, 0 for none
        int Image = -1;
    };
    void Append(Row row);
    QList<Row> m_rows;
};

// A frequency in Hz as the kHz column shows it: rounded to the nearest kHz (44100 shows 44).
qint64 KiloHertzOf(qint32 hertz);

// The record of a hit batch's sender among users: the first with that name, A-Z compared without
// case (an exact match first); null when none.
TOnlineUserRef FindHitUser(const TOnlineUsers* users, QByteArrayView name);

// Sorts the rows by one column, as numbers or as text; the same column as last time reverses
// them instead.
void SortListViewByColumn(TResultListModel& view, int column, bool numeric);

// The results of the running search and their rows.
class TSearchResults : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultMaxSearchResults = 100;

    explicit TSearchResults(QObject* parent = nullptr);

    // The results of the current search, rows or not, in arrival order.
    const TSearchResultList& SearchResults() const { return m_searchResults; }
    // The most results a search collects.
    void SetMaxSearchResults(int count) { m_maxSearchResults = count; }
    int MaxSearchResults() const { return m_maxSearchResults; }
    // The rows of the result list.
    TResultListModel& ListView() { return m_listView; }
    const TResultListModel& ListView() const { return m_listView; }

    // The users online, whose records hit batches are matched to by name. Not owned.
    void SetOnlineUsers(const TOnlineUsers* users) { m_onlineUsers = users; }
    const TOnlineUsers* OnlineUsers() const { return m_onlineUsers; }
    // The record of a hit batch's sender: the first with that name, A-Z compared without case
    // (an exact match first); null when none.
    TOnlineUserRef FindUser(QByteArrayView name) const;

    // The body of a kind-4 datagram: the answering user's name, CR, then song lines each ended
    // by CR. Adds results until MaxSearchResults is reached; the rest is dropped. A line the same
    // user has offered already in this search is dropped too: a peer answers every request it
    // gets (a wish asking the same words, say), and one file is one row.
    void AddSearchResult(QByteArrayView payload);
    // Appends the row of a peer result; a result without a user gets no row.
    void AddExchangeToListView(const TSearchResultRef& result);
    // A new search: no results, no rows, and the next column click sorts ascending.
    void Clear();
    bool LimitReached() const { return m_searchResults.size() >= m_maxSearchResults; }

private:
    TSearchResultList m_searchResults;
    QSet<QByteArray> m_offered; // folded user name, CR, song line: what this search has shown
    int m_maxSearchResults = DefaultMaxSearchResults;
    TResultListModel m_listView;
    const TOnlineUsers* m_onlineUsers = nullptr;
};

// The values behind the search page's choice boxes, by index; an index out of range (no choice)
// counts as the first entry.
namespace SearchChoices {
int MinBitrate(int index);      // kbit/s
int MinFrequencyKHz(int index); // kHz
int MaxResults(int index);
constexpr int MaxResultsDefaultIndex = 2;
// How many entries each box has.
int MinBitrateCount();
int MinFrequencyCount();
int MinSpeedCount();
int MaxResultsCount();
QStringList MinBitrateItems();
QStringList MinFrequencyItems();
QStringList MinSpeedItems();
QStringList MaxResultsItems();
// The entry a box shows for a stored index: one out of range shows the entry whose value it
// stands for (no minimum for the filters, the default for the result count).
int MinBitrateBoxIndex(int stored);
int MinFrequencyBoxIndex(int stored);
int MinSpeedBoxIndex(int stored);
int MaxResultsBoxIndex(int stored);
} // namespace SearchChoices
