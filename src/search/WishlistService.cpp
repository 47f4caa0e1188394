/*
 * Runs the wishes: it keeps them as entries with ids, asks online peers with each wish's search,
 * takes matching hit lines out of incoming answers and may download them without asking. The
 * timer's Tick starts a round over all listed users when one is due; TakeBatch moves randomly
 * drawn users from m_round into per-IP queues, and Pump sends one request per IP when the
 * channel's pacing allows. RouteHits matches answer lines against every wish with the song list's
 * own matching, cuts the taken lines from the payload and adds rows to the hit model, deduplicated
 * through m_hitKeys. TryAutoDownload applies the wish's filters, its Fetched memory and the daily
 * limit, and DownloadChanged follows each started download through m_autoFetches. Wishes are
 * referred to by id and looked up again after every emitted signal, since a listener may change
 * the list.
 */
#include "search/WishlistService.h"

#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "directory/OnlineUsers.h"
#include "library/SongList.h"
#include "search/Datagram.h"
#include "search/RequestPacer.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// One caption per column, in the order of the column numbers, since the array is sized by
// ColumnCount.
const char* const kWishCaptions[TWishListModel::ColumnCount] = {"Wish", "kb/s", "kHz", "Speed",
                                                                "Download automatically"};
const char* const kHitCaptions[TWishHitModel::ColumnCount] = {"Wish", "File", "Size",    "kb/s",
                                                              "kHz",  "User", "Download"};

// The key starts with the wish id and a TAB, which lets Remove drop all keys of one wish by
// prefix; a hit without a user gets an empty nick.
QByteArray HitKey(int wishId, const TSearchResult& hit) {
    return QByteArray::number(wishId) + '\t' + (hit.User ? hit.User->Nick : QByteArray()) + '\t' +
           hit.FullName() + '\t' + hit.Size;
}

// A size a download can ask for: a decimal number of bytes above 0.
bool PlainSize(const QByteArray& size) {
    // At most 18 digits, so toLongLong cannot overflow; "0" or "000" fails the final test.
    if (size.isEmpty() || size.size() > 18) return false;
    for (char c : size)
        if (c < '0' || c > '9') return false;
    return size.toLongLong() > 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The wishes' rows

TWishListModel::TWishListModel(QObject* parent)
    : TTableModel({kWishCaptions, kWishCaptions + ColumnCount}, RepeatClick::Reverse, parent) {
    SetNumericColumns({Kbps, KHz});
    SetRightAligned({Kbps, KHz});
    SetToolTipColumns({Query});
}

void TWishListModel::SetWishes(const QList<TWish>& wishes) {
    beginResetModel();
    m_wishes = wishes;
    endResetModel();
}

void TWishListModel::SetWish(int row, const TWish& wish) {
    // Rows outside the list are ignored.
    if (row < 0 || row >= Count()) return;
    m_wishes[row] = wish;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

QString TWishListModel::CellText(int row, int column) const {
    const TWish& w = m_wishes[row];
    switch (column) {
    case Query:
        return w.Query;
    case Kbps:
        // A zero filter means none and shows as an empty cell.
        return w.MinBitrate > 0 ? QString::number(w.MinBitrate) : QString();
    case KHz:
        return w.MinFrequencyKHz > 0 ? QString::number(w.MinFrequencyKHz) : QString();
    case Speed:
        return w.MinSpeed > 0 ? ConnectionTypeName(w.MinSpeed) : QString();
    default:
        return QString();
    }
}

QVariant TWishListModel::CellData(int row, int column, int role) const {
    // The Auto column shows only its checkbox; CellText gives it no text.
    if (column == Auto && role == Qt::CheckStateRole)
        return m_wishes[row].AutoDownload ? Qt::Checked : Qt::Unchecked;
    return QVariant();
}

Qt::ItemFlags TWishListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = TTableModel::flags(index);
    if (index.isValid() && index.column() == Auto) f |= Qt::ItemIsUserCheckable;
    return f;
}

// The row is not changed here: the signal reaches SetAutoDownload, which stores the choice and
// hands the row back through SetWish.
bool TWishListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.row() >= Count() || index.column() != Auto ||
        role != Qt::CheckStateRole)
        return false;
    // The service stores the choice and gives the rows back.
    emit AutoDownloadSwitched(index.row(), value.toInt() == Qt::Checked);
    return true;
}

void TWishListModel::ReorderRows(const QList<int>&) {
    // The rows keep the wishes' own order: their numbers are the console's and the settings'.
}

// ---------------------------------------------------------------------------------------------
// The hits' rows

TWishHitModel::TWishHitModel(QObject* parent)
    : TTableModel({kHitCaptions, kHitCaptions + ColumnCount}, RepeatClick::Reverse, parent),
      m_stateTexts{QString(), "Downloading automatically", "Already here", "Daily limit reached",
                   "Not downloaded"} {
    SetNumericColumns({Size, Kbps, KHz});
    SetRightAligned({Size, Kbps, KHz});
    SetToolTipColumns({Wish, File});
}

// Texts are indexed by the HitState value; extra texts are ignored and missing ones keep the
// defaults.
void TWishHitModel::SetStateTexts(const QStringList& texts) {
    for (int i = 0; i < texts.size() && i < m_stateTexts.size(); ++i)
        m_stateTexts[i] = texts[i];
    // An empty model has no valid row to report.
    if (Count() > 0) emit dataChanged(index(0, State), index(Count() - 1, State));
}

TSearchResultRef TWishHitModel::ResultAt(int row) const {
    // Rows outside the list give a null reference, which ResultsAt leaves out.
    return row >= 0 && row < Count() ? m_rows[row].Result : nullptr;
}

TSearchResultList TWishHitModel::ResultsAt(const QList<int>& rows) const {
    TSearchResultList out;
    for (int r : rows)
        if (TSearchResultRef result = ResultAt(r)) out << result;
    return out;
}

void TWishHitModel::Append(Row row) {
    const int at = Count();
    beginInsertRows(QModelIndex(), at, at);
    m_rows.append(std::move(row));
    endInsertRows();
    emit CountChanged(Count());
}

void TWishHitModel::SetState(int row, HitState state) {
    if (row < 0 || row >= Count()) return;
    m_rows[row].State = state;
    emit dataChanged(index(row, State), index(row, State));
}

void TWishHitModel::RemoveWish(int wishId) {
    // Walking backwards lets removeAt run without shifting rows not yet visited; CountChanged is
    // emitted even when nothing was removed.
    for (int r = Count() - 1; r >= 0; --r) {
        if (m_rows[r].WishId != wishId) continue;
        beginRemoveRows(QModelIndex(), r, r);
        m_rows.removeAt(r);
        endRemoveRows();
    }
    emit CountChanged(Count());
}

void TWishHitModel::RemoveFirst() {
    if (m_rows.isEmpty()) return;
    beginRemoveRows(QModelIndex(), 0, 0);
    m_rows.removeFirst();
    endRemoveRows();
    emit CountChanged(Count());
}

QString TWishHitModel::CellText(int row, int column) const {
    const Row& r = m_rows[row];
    // Every row is expected to carry a result; the reference is not checked.
    const TSearchResult& hit = *r.Result;
    switch (column) {
    case Wish:
        return r.WishQuery;
    case File:
        return DecodeFileText(hit.FileName);
    case Size:
        return QString::fromLatin1(hit.Size);
    case Kbps:
        return QString::number(hit.Bitrate);
    case KHz:
        // Frequency is held in Hz and shown in kHz.
        return QString::number(KiloHertzOf(hit.Frequency));
    case User:
        return hit.User ? DecodeFileText(hit.User->Nick) : QString();
    case State:
        // A state outside the text list shows as an empty cell.
        return m_stateTexts.value(int(r.State));
    default:
        return QString();
    }
}

// Unlike the wishes, hit rows can be re-sorted, so row 0 is not always the first hit added.
void TWishHitModel::ReorderRows(const QList<int>& order) {
    Reorder(m_rows, order);
}

// ---------------------------------------------------------------------------------------------
// The service

WishlistService::WishlistService(const TOnlineUsers& users, QObject* parent)
    : QObject(parent), m_users(users) {
    // The timer is only started by UpdateTimer, once wishes exist.
    m_timer.setInterval(DefaultTickMs);
    connect(&m_timer, &QTimer::timeout, this, &WishlistService::Tick);
    // A checkbox click in the wish list reaches the service through this connection.
    connect(&m_wishesModel, &TWishListModel::AutoDownloadSwitched, this,
            [this](int row, bool on) { SetAutoDownload(row, on); });
}

void WishlistService::SetTickInterval(int ms) {
    // The interval is kept at 1 ms or more.
    m_timer.setInterval(qMax(1, ms));
}

qint64 WishlistService::Now() const {
    // An injected clock replaces the wall clock; every time check in the service goes through
    // here.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QDate WishlistService::Today() const {
    return QDateTime::fromMSecsSinceEpoch(Now()).date();
}

void WishlistService::Load(TIniFile& store) {
    // The store is kept for every later Save, so it must outlive the service. Ids are given afresh
    // and m_nextId keeps growing, so an id is never reused while the service lives.
    Guarded("Wishlist/Load", [&] {
        m_store = &store;
        const TWishlistSettings s = TWishlistSettings::Load(store);
        m_entries.clear();
        for (const TWish& wish : s.Wishes)
            m_entries.append({m_nextId++, wish});
        m_autoDay = s.AutoDay;
        m_autoCount = s.AutoCount;
        m_wishesModel.SetWishes(Wishes());
        UpdateTimer();
    });
    emit WishesChanged();
}

void WishlistService::Save() {
    // Before Load there is no store and nothing is written.
    if (!m_store) return;
    Guarded("Wishlist/Save", [&] {
        TWishlistSettings s;
        s.Wishes = Wishes();
        s.AutoDay = m_autoDay;
        s.AutoCount = m_autoCount;
        s.Save(*m_store);
    });
}

QList<TWish> WishlistService::Wishes() const {
    QList<TWish> wishes;
    for (const Entry& e : m_entries)
        wishes << e.Wish;
    return wishes;
}

int WishlistService::IndexOfId(int id) const {
    for (int i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].Id == id) return i;
    return -1;
}

// Saves first, then refreshes the rows, the timer and listeners, so a listener already sees the
// stored state.
void WishlistService::WishesEdited() {
    Save();
    m_wishesModel.SetWishes(Wishes());
    UpdateTimer();
    emit WishesChanged();
}

void WishlistService::UpdateTimer() {
    // Without wishes the timer stops and the round and queues are dropped, so nothing more is
    // sent.
    if (m_entries.isEmpty()) {
        m_timer.stop();
        m_round.clear();
        m_roundIndex.clear();
        m_queues.clear();
    } else if (!m_timer.isActive()) {
        m_timer.start();
    }
}

WishlistService::AddResult WishlistService::Add(const TWish& in) {
    TWish wish = in;
    wish.Fetched.clear();
    // A new wish starts with no memory of downloads, whatever the caller passed.
    if (wish.Query.trimmed().isEmpty()) return AddResult::Empty;
    // The settings line and the console's fields are split at these.
    if (wish.Query.contains('\t') || wish.Query.contains('\r') || wish.Query.contains('\n'))
        return AddResult::BadText;
    // The limit counts UTF-8 bytes, as the request is sent in UTF-8: a non-ASCII character counts
    // two or more.
    if (wish.Query.toUtf8().size() > Datagram::MaxQueryBytes) return AddResult::TooLong;
    if (m_entries.size() >= TWishlistSettings::MaxWishes) return AddResult::Full;
    for (const Entry& e : m_entries)
        if (e.Wish.SameSearch(wish)) return AddResult::Duplicate;
    // The filters are clamped to the ranges FromLine accepts, so the saved line loads back.
    wish.MinBitrate = qBound(0, wish.MinBitrate, 256);
    wish.MinFrequencyKHz = qBound(0, wish.MinFrequencyKHz, 255);
    wish.MinSpeed = qBound(0, wish.MinSpeed, 9);
    // Stays Failed when the guarded block does not finish.
    AddResult result = AddResult::Failed;
    Guarded("Wishlist/Add", [&] {
        const int id = m_nextId++;
        m_entries.append({id, wish});
        WishesEdited();
        // When the hourly round is due anyway, the new wish goes with it; else it gets a round
        // of its own.
        if (Now() < m_nextRoundAt) AddToRound({id});
        // When the new wish joined a round that had been empty, AddToRound set the batch time to
        // now, so this Tick sends its first batch at once.
        Tick();
        result = AddResult::Added;
    });
    return result;
}

bool WishlistService::Remove(int index) {
    if (index < 0 || index >= m_entries.size()) return false;
    const int id = m_entries[index].Id;
    m_entries.removeAt(index);
    // The TAB in the prefix keeps wish 3 from removing the keys of wish 31.
    for (auto it = m_hitKeys.begin(); it != m_hitKeys.end();)
        it = it->startsWith(QByteArray::number(id) + '\t') ? m_hitKeys.erase(it) : std::next(it);
    m_hits.RemoveWish(id);
    // Queued requests of the wish are skipped when their turn comes.
    WishesEdited();
    return true;
}

// True for any existing row, whether or not the choice changed.
bool WishlistService::SetAutoDownload(int index, bool on) {
    if (index < 0 || index >= m_entries.size()) return false;
    if (m_entries[index].Wish.AutoDownload != on) {
        m_entries[index].Wish.AutoDownload = on;
        Save();
        m_wishesModel.SetWish(index, m_entries[index].Wish);
        emit WishesChanged();
        // Switched on, the hits found so far are fetched as new ones would be. A listener may
        // change the lists meanwhile: the wish is looked up again for every row.
        const int id = m_entries[index].Id;
        // Only rows still in state None are tried; earlier results such as DailyLimit stay as they
        // are.
        for (int row = 0; on && row < m_hits.Count(); ++row) {
            const int at = IndexOfId(id);
            if (at < 0 || !m_entries[at].Wish.AutoDownload) break;
            if (m_hits.RowAt(row).WishId == id &&
                m_hits.RowAt(row).State == TWishHitModel::HitState::None)
                AutoDownloadRow(at, row);
        }
    }
    return true;
}

int WishlistService::AutoDownloadsToday() const {
    // A count kept for another day reads as 0 here; the stored values are reset by the next
    // TryAutoDownload.
    return m_autoDay == Today() ? m_autoCount : 0;
}

int WishlistService::QueuedRequests() const {
    // Counts the wish ids waiting in the per-IP queues, not those still in the round.
    int n = 0;
    for (const PeerQueue& q : m_queues)
        n += int(q.WishIds.size());
    return n;
}

bool WishlistService::IsOwnName(const QByteArray& nick) const {
    // Without a name source no nick counts as the own one.
    return m_ownName && nick == m_ownName();
}

// ---------------------------------------------------------------------------------------------
// Sending

void WishlistService::UserCameOnline(const TOnlineUserPtr& user) {
    // The own nick is skipped so the service never asks itself.
    if (!user || m_entries.isEmpty() || IsOwnName(user->Nick)) return;
    Guarded("Wishlist/UserCameOnline", [&] {
        QList<int> ids;
        for (const Entry& e : m_entries)
            ids << e.Id;
        // A user who comes online gets every wish at once, outside the rounds; Enqueue still
        // applies each wish's speed filter.
        Enqueue({user->Nick, user->IP, user->ConnType}, ids);
        Pump();
    });
}

void WishlistService::DirectoryChanged() {
    if (m_users.IsEmpty()) {
        // The list was emptied (a refused login): nobody is left to ask.
        m_round.clear();
        m_roundIndex.clear();
        m_queues.clear();
        return;
    }
    // Users being listed again lets Tick start a round that was held back while nobody was online.
    Tick();
}

void WishlistService::SetRunningSearch(const QByteArray& query, int minFrequencyKHz,
                                       int minBitrate) {
    // Remembered so RouteHits leaves the lines that also answer this search in the payload.
    m_haveRunningSearch = true;
    m_runningQuery = query;
    m_runningKHz = minFrequencyKHz;
    m_runningBitrate = minBitrate;
}

void WishlistService::Tick() {
    Guarded("Wishlist/Tick", [&] {
        if (m_entries.isEmpty()) return;
        const qint64 now = Now();
        // A new round starts only when the previous one is fully batched out, its interval has
        // passed and users are listed; the next start is counted from now.
        if (m_round.isEmpty() && now >= m_nextRoundAt && !m_users.IsEmpty()) {
            m_nextRoundAt = now + m_roundIntervalMs;
            QList<int> ids;
            for (const Entry& e : m_entries)
                ids << e.Id;
            AddToRound(ids);
        }
        // One batch per batch interval: with 100 users and a batch size of 5, a round leaves in 20
        // batches.
        if (!m_round.isEmpty() && now >= m_nextBatchAt) {
            m_nextBatchAt = now + m_batchIntervalMs;
            TakeBatch();
        }
        // Pump runs on every tick, so a paced peer gets its next request once its wait is over.
        Pump();
    });
}

void WishlistService::AddToRound(const QList<int>& ids) {
    if (m_round.isEmpty()) m_nextBatchAt = Now(); // the first batch goes out at once
    for (const TOnlineUserPtr& user : m_users.Users()) {
        if (!user || IsOwnName(user->Nick)) continue;
        // m_roundIndex maps a nick to its place in m_round; a user already there only gets the ids
        // it lacks.
        const auto at = m_roundIndex.constFind(user->Nick);
        if (at != m_roundIndex.cend()) {
            for (int id : ids)
                if (!m_round[*at].WishIds.contains(id)) m_round[*at].WishIds << id;
            continue;
        }
        m_roundIndex.insert(user->Nick, m_round.size());
        m_round.append({{user->Nick, user->IP, user->ConnType}, ids});
    }
}

void WishlistService::TakeBatch() {
    for (int taken = 0; taken < m_batchSize && !m_round.isEmpty(); ++taken) {
        const quint32 bound = quint32(m_round.size());
        // An injected source is reduced modulo bound to stay in range; bound is at least 1 because
        // the round is not empty.
        const quint32 draw =
            m_random ? m_random(bound) % bound : QRandomGenerator::global()->bounded(bound);
        const qsizetype i = qsizetype(draw);
        // The last entry takes the drawn one's place, as in the fan-out.
        if (i != m_round.size() - 1) {
            std::swap(m_round[i], m_round.last());
            m_roundIndex[m_round[i].Target.Nick] = i;
        }
        const RoundEntry entry = m_round.takeLast();
        m_roundIndex.remove(entry.Target.Nick);
        Enqueue(entry.Target, entry.WishIds);
    }
}

void WishlistService::Enqueue(const TSearchTarget& target, const QList<int>& ids) {
    // Targets without an IP are dropped; queues are keyed by IP, so nicks on one IP share one
    // queue.
    if (target.IP.isEmpty()) return;
    PeerQueue* queue = nullptr;
    for (int id : ids) {
        const int index = IndexOfId(id);
        if (index < 0 || target.ConnType < m_entries[index].Wish.MinSpeed) continue;
        // The queue is only created when at least one wish passes the speed filter, so no empty
        // queue is left behind.
        if (!queue) queue = &m_queues[target.IP];
        if (!queue->WishIds.contains(id)) queue->WishIds << id;
    }
}

void WishlistService::Pump() {
    if (!m_channel) return;
    for (auto it = m_queues.begin(); it != m_queues.end();) {
        // Someone who left is not asked; a record that changed its values is still listed.
        if (!m_users.FindByIP(it.key())) {
            it = m_queues.erase(it);
            continue;
        }
        // While the pacer asks for a wait, the IP's queue is kept for a later Pump.
        if (m_channel->WaitBeforeRequest(it.key()) > 0) {
            ++it;
            continue;
        }
        // At most one request per IP per Pump; ids of removed wishes are skipped without using the
        // turn.
        while (!it->WishIds.isEmpty()) {
            const int index = IndexOfId(it->WishIds.takeFirst());
            if (index < 0) continue; // removed since
            const TWish& w = m_entries[index].Wish;
            m_channel->SendRequest(
                it.key(),
                TClientsReport::SearchRequest(w.Query.toUtf8(), w.MinFrequencyKHz, w.MinBitrate));
            break;
        }
        // Emptied queues are removed, so each key left still holds waiting ids.
        it = it->WishIds.isEmpty() ? m_queues.erase(it) : std::next(it);
    }
}

// ---------------------------------------------------------------------------------------------
// Hits

QByteArray WishlistService::RouteHits(const QByteArray& payload) {
    // Without wishes the payload goes on untouched.
    if (m_entries.isEmpty()) return payload;
    QByteArray kept = payload;
    Guarded("Wishlist/RouteHits", [&] {
        QByteArrayView name, rest;
        Datagram::SplitHitPayload(payload, &name, &rest);
        // The lines as the result list cuts them.
        QList<QByteArrayView> lines;
        // Stops at fewer than 3 bytes left or at the last CR; text after the last CR is ignored.
        while (rest.size() >= 3) {
            const qsizetype cr = rest.indexOf('\r');
            if (cr < 0) break;
            lines << rest.first(cr);
            rest = rest.sliced(cr + 1);
        }
        if (lines.isEmpty()) return;

        // The lines go through the matching a peer's song list does, so that a wish takes
        // exactly the lines a peer would have answered it with.
        TSongList songs;
        QList<int> lineOf; // song index -> line index
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].contains('\n')) continue; // would be cut into two songs
            songs.Append(lines[i]);
            lineOf << i;
        }
        // Hits are recognized by the address of their first byte in the song list, so the matcher
        // must hand back views into the list's own lines.
        QHash<const char*, int> byStart;
        for (qsizetype s = 0; s < songs.Count(); ++s)
            byStart.insert(songs.Line(s).data(), lineOf.value(s));

        QList<QList<int>> wishesOf(lines.size()); // line -> entry indexes
        for (int e = 0; e < m_entries.size(); ++e) {
            const TWish& w = m_entries[e].Wish;
            // The wish is matched with the filter values its request carries on the wire, the
            // frequency in Hz, as a peer's list would match it.
            songs.ForEachHit(
                w.Query.toUtf8(), TClientsReport::WireMinFrequencyKHz(w.MinFrequencyKHz) * 1000,
                TClientsReport::WireMinBitrate(w.MinBitrate), [&](QByteArrayView line) {
                    const int i = byStart.value(line.data(), -1);
                    if (i >= 0) wishesOf[i] << e;
                });
        }
        // A line taken by a wish leaves the payload unless the running search matches it too: with
        // "rock" running and a wish "jazz", a jazz-only line is cut, while a line matching both
        // stays and also becomes a hit.
        QList<bool> forSearch(lines.size(), true);
        bool anyTaken = false;
        if (m_haveRunningSearch) {
            QList<bool> matchesSearch(lines.size(), false);
            songs.ForEachHit(m_runningQuery, m_runningKHz * 1000, m_runningBitrate,
                             [&](QByteArrayView line) {
                                 const int i = byStart.value(line.data(), -1);
                                 if (i >= 0) matchesSearch[i] = true;
                             });
            for (int i = 0; i < lines.size(); ++i)
                if (!wishesOf[i].isEmpty() && !matchesSearch[i]) forSearch[i] = false;
        } else {
            for (int i = 0; i < lines.size(); ++i)
                if (!wishesOf[i].isEmpty()) forSearch[i] = false;
        }
        for (bool b : forSearch)
            anyTaken = anyTaken || !b;

        // With no known sender no hits are added, yet the taken lines are still cut.
        const TOnlineUserRef user = FindHitUser(&m_users, name);
        // Hits are added after the cutting: a download they start may not change the lines.
        QList<QPair<int, TSearchResultRef>> hits;
        if (user) {
            for (int i = 0; i < lines.size(); ++i) {
                if (wishesOf[i].isEmpty()) continue;
                // One shared result per line serves every wish that matched it.
                auto hit = std::make_shared<TSearchResult>(user, lines[i]);
                for (int e : wishesOf[i])
                    hits.append({m_entries[e].Id, hit});
            }
        }
        if (anyTaken) {
            // The payload is rebuilt as the name and each kept line, each ended by CR; with none
            // kept only the name remains.
            QByteArray left = name.toByteArray() + '\r';
            for (int i = 0; i < lines.size(); ++i)
                if (forSearch[i]) left += lines[i].toByteArray() + '\r';
            kept = left;
        }
        // Looked up again, as each AddHit emits signals whose listeners may change the wishes.
        for (const auto& [id, hit] : hits) {
            const int e = IndexOfId(id);
            if (e >= 0) AddHit(e, hit);
        }
    });
    return kept;
}

void WishlistService::AddHit(int entryIndex, const TSearchResultRef& hit) {
    const int id = m_entries[entryIndex].Id;
    const QByteArray key = HitKey(id, *hit);
    // The same hit for the same wish, user, name and size is added once.
    if (m_hitKeys.contains(key)) return;
    if (m_hits.Count() >= MaxHits) {
        // At MaxHits, row 0 and its key are dropped first.
        m_hitKeys.remove(HitKey(m_hits.RowAt(0).WishId, *m_hits.RowAt(0).Result));
        m_hits.RemoveFirst();
    }
    m_hitKeys.insert(key);
    m_hits.Append({id, m_entries[entryIndex].Wish.Query, hit, TWishHitModel::HitState::None});
    // Listeners get the wish's 1-based number, the console's and settings' numbering.
    emit HitAdded(entryIndex + 1, hit);
    // A listener may have changed the list: the wish and the row are looked up again.
    const int index = IndexOfId(id);
    if (index < 0) return;
    // Searched from the end, where the row was just appended, since a listener may have moved it.
    for (int row = m_hits.Count() - 1; row >= 0; --row) {
        if (m_hits.RowAt(row).Result == hit && m_hits.RowAt(row).WishId == id) {
            AutoDownloadRow(index, row);
            break;
        }
    }
}

void WishlistService::AutoDownloadRow(int index, int row) {
    const TSearchResultRef hit = m_hits.RowAt(row).Result;
    QString localFile;
    const TWishHitModel::HitState state = TryAutoDownload(m_entries[index], *hit, &localFile);
    // None means no automatic download applies; the row keeps its state.
    if (state == TWishHitModel::HitState::None) return;
    m_hits.SetState(row, state);
    if (state != TWishHitModel::HitState::Downloading) return;
    // Only downloads that report a local file can be followed by DownloadChanged.
    if (!localFile.isEmpty()) m_autoFetches.insert(localFile, {m_entries[index].Id, hit});
    emit AutoDownloadStarted(index + 1, hit);
}

void WishlistService::DownloadChanged(const QString& state, const QString& localFile) {
    using S = TWishHitModel::HitState;
    S shown = S::None;
    if (state == QLatin1String("done"))
        shown = S::HaveIt;
    else if (state == QLatin1String("aborted") || state == QLatin1String("resumelater"))
        shown = S::Failed;
    else if (state == QLatin1String("queued") || state == QLatin1String("connecting") ||
             state == QLatin1String("receiving"))
        shown = S::Downloading; // a download kept for later that was taken up again
    // Other states leave the row as it is.
    if (shown == S::None) return;
    const auto it = m_autoFetches.constFind(localFile);
    if (it == m_autoFetches.cend()) return;
    const AutoFetch fetch = *it;
    // Kept for later, the same file may still be finished: the row follows it until it ends.
    if (state == QLatin1String("done") || state == QLatin1String("aborted"))
        m_autoFetches.erase(it);
    // The first row of that wish and result is updated; if the row has been dropped, nothing
    // happens.
    for (int row = 0; row < m_hits.Count(); ++row) {
        const TWishHitModel::Row& r = m_hits.RowAt(row);
        if (r.WishId == fetch.WishId && r.Result == fetch.Hit) {
            if (r.State != shown) m_hits.SetState(row, shown);
            return;
        }
    }
}

TWishHitModel::HitState WishlistService::TryAutoDownload(Entry& entry, const TSearchResult& hit,
                                                         QString* localFile) {
    using S = TWishHitModel::HitState;
    const TWish& w = entry.Wish;
    // A missing downloader or a hit without a user gives None, so the row is left for a later try.
    if (!w.AutoDownload || !m_downloader || !hit.User) return S::None;
    // The wish's own filters, as chosen (the request carried the bit rate one lower).
    if (hit.Bitrate < w.MinBitrate || hit.Frequency < w.MinFrequencyKHz * 1000 ||
        hit.User->ConnType < w.MinSpeed)
        return S::None;
    // Only plain positive decimal sizes can be asked for.
    if (!PlainSize(hit.Size)) return S::None;
    const QByteArray key = TWish::FetchKey(hit.FileName, hit.Size);
    // A song this wish fetched before, or one already present, is shown as HaveIt without using
    // the daily allowance.
    if (w.Fetched.contains(key)) return S::HaveIt;
    if (m_downloader->AlreadyHave(hit.FileName, hit.Size)) return S::HaveIt;
    const QDate today = Today();
    // The counter starts again on the first try of a new day.
    if (m_autoDay != today) {
        m_autoDay = today;
        m_autoCount = 0;
    }
    // The limit counts the automatic downloads of all wishes together.
    if (m_autoCount >= TWishlistSettings::MaxAutoDownloadsPerDay) return S::DailyLimit;
    // A download that could not start does not count.
    if (!m_downloader->StartDownload(hit, localFile)) return S::Failed;
    ++m_autoCount;
    entry.Wish.Fetched << key;
    // Trimmed to the same length Save keeps, dropping the oldest first.
    while (entry.Wish.Fetched.size() > TWishlistSettings::MaxFetchedKept)
        entry.Wish.Fetched.removeFirst();
    // Saved at once, so the count and the Fetched list survive a restart.
    Save();
    return S::Downloading;
}
