/*
 * Turns peers' hit batches into search results and shows them as rows of the result list model.
 * AddSearchResult splits a batch into a name and lines and finds the sender among the users
 * online. It drops lines that sender already offered in this search and parses each remaining one
 * into a TSearchResult. That result goes to m_searchResults and, when its user is known, to the
 * list view. The model holds either result rows, whose cells are derived from the result, or text
 * rows with fixed cells; the choice box helpers map box indexes to the filter values a search
 * sends.
 */
#include "search/SearchResults.h"

#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "directory/OnlineUsers.h"
#include "library/SongList.h"
#include "search/Datagram.h"

#include <algorithm>
#include <iterator>

#include <exception>

namespace {

// The text before the next TAB (all of it when there is none); the view moves past that TAB.
QByteArrayView TakeField(QByteArrayView& rest) {
    // Example: "a\tb" gives "a" and leaves "b"; the next call returns "b" and leaves an empty
    // view.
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
    // Any text toInt rejects, such as "128k" or an empty field, gives 0.
    const int value = text.toByteArray().toInt(&ok);
    return ok ? value : 0;
}

bool IsStereo(QByteArrayView mode) {
    static const char kStereo[] = "stereo";
    // Only a field of exactly six bytes can match, with A-Z folded: "Stereo" and "STEREO" do,
    // "Joint Stereo" does not.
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
        // Example: "C:\Music\a.mp3\t123\t128\t44100\tStereo" gives Path "C:\Music\", FileName
        // "a.mp3", Size "123", Bitrate 128, Frequency 44100 and Stereo true. Without a "\" the
        // whole first field is the file name and Path stays empty.
        if (slash >= 0) {
            Path = nameField.first(slash + 1).toByteArray();
            rest = line.sliced(slash + 1);
        }
        FileName = TakeField(rest).toByteArray();
        Size = TakeField(rest).toByteArray();
        Bitrate = NumberOrZero(TakeField(rest));
        Frequency = NumberOrZero(TakeField(rest));
        // The mode is whatever remains after four fields, so a line with further fields after the
        // mode is not stereo.
        Stereo = IsStereo(rest);
        // User is set last: an exception on the way leaves it null, and AddExchangeToListView then
        // keeps the result out of the list.
        User = std::move(user);
    } catch (const std::exception&) {
        LogError("SearchDB/create");
    }
}

QByteArray TSearchResult::LastFolder() const {
    QByteArrayView folder = Path;
    // Example: "C:\Music\Beatles\" loses its last "\", then everything up to the one before; an
    // empty Path gives an empty name.
    if (folder.endsWith('\\')) folder.chop(1);
    const qsizetype slash = folder.lastIndexOf('\\');
    if (slash >= 0) folder = folder.sliced(slash + 1);
    return folder.toByteArray();
}

// ---------------------------------------------------------------------------------------------
// Rows

namespace {

const char* const kCaptions[TResultListModel::ColumnCount] = {
    "File", "Size", "kb/s", "kHz", "User", "Speed", "Ping [msec]", "Folder"};

// A-Z folded, every other byte exact: how peers compare nicks in hit batches.
bool SameNameFolded(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

} // namespace

TResultListModel::TResultListModel(QObject* parent)
    : TTableModel({kCaptions, kCaptions + ColumnCount}, RepeatClick::Reverse, parent) {
    SetNumericColumns({Size, Kbps, KHz, Ping});
    SetRightAligned({Size, Kbps, KHz, Ping});
}

void TResultListModel::Append(Row r) {
    const int row = int(m_rows.size());
    // The insert is bracketed so attached views learn of the new row before RowAdded and
    // CountChanged are emitted.
    beginInsertRows(QModelIndex(), row, row);
    m_rows.append(std::move(r));
    endInsertRows();
    emit RowAdded(row);
    emit CountChanged(Count());
}

void TResultListModel::AddResultRow(TSearchResultRef result) {
    // Rows without a result or a user are refused, since CellText dereferences both. The ping is
    // the user's at this moment, changed later only by SetPingByAddress.
    if (!result || !result->User) return;
    const quint32 ping = result->User->Ping;
    Append(Row{std::move(result), QStringList(), ping, -1});
}

void TResultListModel::AddRow(const QStringList& cells, TSearchResultRef result, int image) {
    // Cells are cut or padded to ColumnCount, so Texts is never empty for a text row, which is how
    // CellText tells the two kinds apart, and Texts[Ping] always exists.
    QStringList full = cells.mid(0, ColumnCount);
    while (full.size() < ColumnCount)
        full << QString();
    Append(Row{std::move(result), std::move(full), 0, image});
}

void TResultListModel::Clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
    emit CountChanged(0);
}

QStringList TResultListModel::RowCells(int row) const {
    QStringList cells;
    if (row < 0 || row >= m_rows.size()) return cells;
    for (int column = 0; column < ColumnCount; ++column)
        cells << CellText(row, column);
    return cells;
}

QString TResultListModel::Cell(int row, int column) const {
    // CellText checks no bounds, so this is the checked way in; out of range gives an empty
    // string.
    if (row < 0 || row >= m_rows.size() || column < 0 || column >= ColumnCount) return QString();
    return CellText(row, column);
}

namespace {

// Hz to kHz, rounded to nearest: 44100 shows 44.
} // namespace

qint64 KiloHertzOf(qint32 hertz) {
    // Rounds half away from zero: 22500 gives 23, 11025 gives 11 and -1500 gives -2.
    return (qint64(hertz) + (hertz < 0 ? -500 : 500)) / 1000;
}

QString TResultListModel::CellText(int row, int column) const {
    const Row& r = m_rows[row];
    // A text row shows its stored text; value gives an empty string for a missing column.
    if (!r.Texts.isEmpty()) return r.Texts.value(column);
    const TSearchResult& result = *r.Result;
    const TOnlineUser& user = *result.User;
    switch (column) {
    case File:
        return DecodeFileText(result.FileName);
    case Size:
        return DecodeFileText(result.Size);
    case Kbps:
        return QString::number(result.Bitrate);
    case KHz:
        return QString::number(KiloHertzOf(result.Frequency));
    case User:
        return DecodeFileText(user.Nick);
    case Speed:
        return ConnectionTypeName(user.ConnType);
    case Ping:
        return PingText(r.Ping);
    case Folder:
        return DecodeFileText(result.LastFolder());
    default:
        return QString();
    }
}

TTableModel::Number TResultListModel::NumberAt(int row, int column) const {
    const Row& r = m_rows[row];
    // Text rows take the integer of their cell text; for result rows, a Size that is not a number
    // and a ping of 0 give an empty Number.
    if (!r.Texts.isEmpty()) return IntegerOf(r.Texts.value(column));
    switch (column) {
    case Size: {
        bool ok = false;
        const qint64 bytes = r.Result->Size.trimmed().toLongLong(&ok);
        return ok ? Number(bytes) : Number();
    }
    case Kbps:
        return qint64(r.Result->Bitrate);
    case KHz:
        return KiloHertzOf(r.Result->Frequency);
    case Ping:
        return r.Ping == 0 ? Number() : Number(qint64(PingMs(r.Ping)));
    default:
        return IntegerOf(CellText(row, column));
    }
}

void TResultListModel::ReorderRows(const QList<int>& order) {
    Reorder(m_rows, order);
}

QVariant TResultListModel::CellData(int row, int column, int role) const {
    // Only the File column carries an image, the index given to AddRow; result rows hold -1.
    if (role == ImageRole && column == File) return m_rows[row].Image;
    return QVariant();
}

void TResultListModel::SetPingByAddress(const QString& address, quint32 ms) {
    const QString text = PingText(ms);
    for (int row = 0; row < m_rows.size(); ++row) {
        Row& r = m_rows[row];
        // A row matches when its result's user has this address; text rows added without a result
        // never match.
        if (!r.Result || !r.Result->User || r.Result->User->IP != address) continue;
        if (r.Texts.isEmpty()) {
            // Result rows keep the raw value and text rows the formatted text; a row already
            // showing this ping emits no dataChanged.
            if (r.Ping == ms) continue;
            r.Ping = ms;
        } else {
            if (r.Texts[Ping] == text) continue;
            r.Texts[Ping] = text;
        }
        const QModelIndex cell = index(row, Ping);
        emit dataChanged(cell, cell, {Qt::DisplayRole});
    }
}

int TResultListModel::RowImage(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows[row].Image : -1;
}

TSearchResultRef TResultListModel::ResultAt(int row) const {
    // Out of range gives null, as does a text row added without a result; ResultsAt skips both.
    return row >= 0 && row < m_rows.size() ? m_rows[row].Result : nullptr;
}

TSearchResultList TResultListModel::ResultsAt(const QList<int>& rows) const {
    TSearchResultList out;
    for (int row : rows)
        if (TSearchResultRef r = ResultAt(row)) out.append(std::move(r));
    return out;
}

bool TResultListModel::NumericColumn(int column) {
    return column == Size || column == Kbps || column == KHz || column == Ping;
}

void SortListViewByColumn(TResultListModel& view, int column, bool numeric) {
    // An exception from the sort is logged and not passed on.
    try {
        view.SortByColumn(column, numeric);
    } catch (const std::exception&) {
        LogError("SortListViewByColumn");
    }
}

// ---------------------------------------------------------------------------------------------
// The results of a search

TSearchResults::TSearchResults(QObject* parent) : QObject(parent) {}

void TSearchResults::Clear() {
    // The remembered sort column is reset to -1 (none), and m_offered is emptied so a new search
    // accepts lines the last one already saw.
    m_listView.SetTag(-1);
    m_listView.Clear();
    m_searchResults.clear();
    m_offered.clear();
}

TOnlineUserRef TSearchResults::FindUser(QByteArrayView name) const {
    return FindHitUser(m_onlineUsers, name);
}

TOnlineUserRef FindHitUser(const TOnlineUsers* users, QByteArrayView name) {
    // The exact nick lookup comes first. Only when it fails are all users scanned with A-Z folded,
    // and the first folded match in the order Users returns wins; without a user table nobody is
    // found.
    if (!users) return nullptr;
    if (TOnlineUserRef exact = users->FindByNick(name)) return exact;
    for (const TOnlineUserRef& user : users->Users())
        if (SameNameFolded(user->Nick, name)) return user;
    return nullptr;
}

void TSearchResults::AddExchangeToListView(const TSearchResultRef& result) {
    try {
        // A result whose sender was not found stays in m_searchResults but gets no row.
        if (!result || !result->User) return;
        m_listView.AddResultRow(result);
    } catch (const std::exception&) {
        LogError("AddExchangeToListView");
    }
}

void TSearchResults::AddSearchResult(QByteArrayView payload) {
    try {
        QByteArrayView name, rest;
        Datagram::SplitHitPayload(payload, &name, &rest);
        // A payload with no CR after the name carries no line and adds nothing.
        if (!rest.contains('\r')) return;
        TOnlineUserRef user = FindUser(name);
        // Names are matched to users without A-Z case, so the same user's lines meet under the
        // folded name whichever spelling the batch carries.
        const QByteArray sender = user ? user->Nick.toLower() : name.toByteArray().toLower();
        // LimitReached is checked before each line, so a batch can stop half read. The loop also
        // stops once fewer than three bytes remain, so a final one-byte line with its CR ("a\r")
        // is not read.
        while (!LimitReached() && rest.size() >= 3) {
            const qsizetype cr = rest.indexOf('\r');
            if (cr < 0) break;
            const QByteArrayView line = rest.first(cr);
            rest = rest.sliced(cr + 1);
            if (!line.isEmpty()) { // an empty line names no file to repeat
                // The key joins the folded sender and the line with a CR, which no line holds, so
                // equal lines from different senders stay apart. Empty lines are never recorded,
                // and each gives a result with empty fields.
                QByteArray key = sender + '\r' + line.toByteArray();
                if (m_offered.contains(key)) continue;
                m_offered.insert(std::move(key));
            }
            // A result is made even when user is null; it then counts only in m_searchResults.
            auto result = std::make_shared<TSearchResult>(user, line);
            m_searchResults.append(result);
            AddExchangeToListView(result);
        }
    } catch (const std::exception&) {
        LogError("SearchDB/AddSearchResult");
    }
}

// ---------------------------------------------------------------------------------------------
// Choice boxes

namespace SearchChoices {

namespace {
// Index 0 of each filter table means no minimum; the entries line up with the texts of the
// matching Items function.
const int kBitrates[] = {0, 20, 24, 32, 48, 56, 64, 98, 112, 128, 160, 192, 256};
const int kFrequencies[] = {0, 8, 11, 12, 16, 22, 24, 32, 44, 48};
const int kMaxResults[] = {25, 50, 100, 150, 200, 250, 500};

// An index outside the table gives the fallback: 0 for the filters, the default entry for the
// result count.
template <size_t N> int Pick(const int (&table)[N], int index, int fallback) {
    return index >= 0 && index < int(N) ? table[index] : fallback;
}

// Only the table's size is used: a stored index outside it falls back.
template <size_t N> int BoxIndex(const int (&)[N], int stored, int fallback) {
    return stored >= 0 && stored < int(N) ? stored : fallback;
}

// The first entry of each filter: no minimum. It has a text of its own, so that a box showing it
// does not look empty.
const char* const kNoMinimum = "(any)";
} // namespace

int MinBitrate(int index) {
    return Pick(kBitrates, index, 0);
}
int MinFrequencyKHz(int index) {
    return Pick(kFrequencies, index, 0);
}
int MaxResults(int index) {
    return Pick(kMaxResults, index, kMaxResults[MaxResultsDefaultIndex]);
}

int MinBitrateCount() {
    return int(std::size(kBitrates));
}
int MinFrequencyCount() {
    return int(std::size(kFrequencies));
}
int MinSpeedCount() {
    return int(ConnectionTypeNames().size());
}
int MaxResultsCount() {
    return int(std::size(kMaxResults));
}

QStringList MinBitrateItems() {
    return {kNoMinimum, "20 kb/s",  "24 kb/s",  "32 kb/s",  "48 kb/s",  "56 kb/s", "64 kb/s",
            "98 kb/s",  "112 kb/s", "128 kb/s", "160 kb/s", "192 kb/s", "256 kb/s"};
}
QStringList MinFrequencyItems() {
    return {kNoMinimum, "8000 Hz",  "11025 Hz", "12000 Hz", "16000 Hz",
            "22050 Hz", "24000 Hz", "32000 Hz", "44100 Hz", "48000 Hz"};
}
QStringList MinSpeedItems() {
    // The connection type names, no minimum in place of "Don't Know".
    QStringList items = ConnectionTypeNames();
    // An empty name list stays empty rather than gaining an "(any)" entry.
    if (!items.isEmpty()) items[0] = QString::fromLatin1(kNoMinimum);
    return items;
}
QStringList MaxResultsItems() {
    return {"25", "50", "100", "150", "200", "250", "500"};
}

int MinBitrateBoxIndex(int stored) {
    return BoxIndex(kBitrates, stored, 0);
}
int MinFrequencyBoxIndex(int stored) {
    return BoxIndex(kFrequencies, stored, 0);
}
int MinSpeedBoxIndex(int stored) {
    // Connection type codes 0..9.
    return stored >= 0 && stored < MinSpeedCount() ? stored : 0;
}
int MaxResultsBoxIndex(int stored) {
    return BoxIndex(kMaxResults, stored, MaxResultsDefaultIndex);
}

} // namespace SearchChoices
