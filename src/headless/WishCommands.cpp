/*
 * Registers the console's wishlist commands (wish add, remove and set, wishes, wishhits, wishget)
 * and prints a wishhit line for each hit the wishlist service signals. Wish numbers are list
 * positions from 1 and shift when a wish is removed. Hit numbers come from THitNumbers, which
 * gives each signalled hit a lasting number so wishget can still name it after older hits leave
 * the list. Only hits that arrive through HitAdded after these commands are added get a number;
 * others are listed with number 0, which wishget refuses.
 */
#include "headless/WishCommands.h"

#include "app/AppCore.h"
#include "base/TextCodec.h"
#include "headless/Console.h"
#include "headless/SearchCommands.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"

#include <QHash>

#include <memory>

namespace {

const char* const kUsage =
    "wish<TAB>add<TAB>query[<TAB>min kb/s<TAB>min kHz<TAB>min speed index]<TAB>auto|manual, "
    "wish<TAB>remove<TAB>n or wish<TAB>set<TAB>n<TAB>auto|manual";

// Fields in the order add, set and wishes print them: number, query, the three minimums, then the
// mode.
QStringList WishLine(int number, const TWish& w) {
    return {"wish",
            QString::number(number),
            w.Query,
            QString::number(w.MinBitrate),
            QString::number(w.MinFrequencyKHz),
            QString::number(w.MinSpeed),
            w.AutoDownload ? "auto" : "manual"};
}

// The wish number n (from 1) as an index, -1 when there is no such wish.
int WishIndex(const QString& field, const WishlistService& wishes) {
    bool ok = false;
    const int n = field.trimmed().toInt(&ok);
    // With three wishes, "2" gives index 1, while "0", "4" or "x" give -1.
    return ok && n >= 1 && n <= wishes.Count() ? n - 1 : -1;
}

void Add(TConsole& console, AppCore& core, const QStringList& f) {
    // add, query, then either the mode alone or three filters and the mode.
    if (f.size() != 3 && f.size() != 6) {
        console.PrintError(QStringLiteral("wrong number of fields: ") + kUsage);
        return;
    }
    // The mode is the last field in both the three- and six-field form.
    const QString mode = f.last();
    if (mode != "auto" && mode != "manual") {
        console.PrintError("wish needs auto or manual");
        return;
    }
    TWish wish;
    wish.Query = f[1];
    wish.AutoDownload = mode == "auto";
    using namespace SearchChoices;
    bool ok1 = true, ok2 = true, ok3 = true;
    // With three fields an empty string is passed, so each filter falls back to the search's
    // stored choice.
    const int bitrate =
        ConsoleChoiceIndex(f.size() == 6 ? f[2] : QString(), core.Search().MinBitrateIndex(),
                           MinBitrate, MinBitrateCount(), &ok1);
    const int frequency =
        ConsoleChoiceIndex(f.size() == 6 ? f[3] : QString(), core.Search().MinFrequencyIndex(),
                           MinFrequencyKHz, MinFrequencyCount(), &ok2);
    const int speed =
        ConsoleSpeedIndex(f.size() == 6 ? f[4] : QString(), core.Search().MinSpeedIndex(), &ok3);
    // Any refused filter answers with every choice there is and adds nothing.
    if (!(ok1 && ok2 && ok3)) {
        console.PrintError(ConsoleChoicesText(false));
        return;
    }
    wish.MinBitrate = MinBitrate(bitrate);
    wish.MinFrequencyKHz = MinFrequencyKHz(frequency);
    wish.MinSpeed = qMax(0, speed);
    WishlistService& wishes = core.Wishlist();
    using R = WishlistService::AddResult;
    switch (wishes.Add(wish)) {
    case R::Added:
        // The line takes the count as the number and the last wish as the new one.
        console.Print(WishLine(wishes.Count(), wishes.Wishes().last()));
        break;
    case R::Empty:
        console.PrintError("wish needs a query");
        break;
    case R::BadText:
        console.PrintError("a wish may not hold tabs or line breaks");
        break;
    case R::TooLong:
        console.PrintError("query too long: at most " + QString::number(Datagram::MaxQueryBytes) +
                           " bytes");
        break;
    case R::Full:
        console.PrintError("the wishlist is full: at most " +
                           QString::number(TWishlistSettings::MaxWishes) + " wishes");
        break;
    case R::Duplicate:
        console.PrintError("this wish is on the list already");
        break;
    case R::Failed:
        console.PrintError("the wish could not be added");
        break;
    }
}

// Numbers for the hits of the wishes that stay with their hit: the hit list drops its oldest rows
// and a wish's removal takes its hits along, so a row index would point at another song later.
class THitNumbers : public QObject {
public:
    explicit THitNumbers(QObject* parent) : QObject(parent) {}

    int Add(const TSearchResultRef& hit) {
        // Numbers of hits that have left the list are forgotten now and then.
        if (m_hits.size() >= 2 * WishlistService::MaxHits) {
            for (auto it = m_hits.begin(); it != m_hits.end();) {
                if (it->Hit.expired()) {
                    // The address may have been taken by a newer hit meanwhile.
                    if (m_numbers.value(it->Address) == it.key()) m_numbers.remove(it->Address);
                    it = m_hits.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Numbers only grow, so no number is given twice; a hit added again gets a new number, and
        // its old entry stays in m_hits until pruned.
        const int n = ++m_last;
        // The raw address is kept beside the weak pointer because an expired weak pointer no
        // longer gives it, and m_numbers is keyed by it.
        m_hits.insert(n, {hit, hit.get()});
        m_numbers.insert(hit.get(), n);
        return n;
    }
    // 0 for a hit that got no number.
    int NumberOf(const TSearchResultRef& hit) const { return m_numbers.value(hit.get(), 0); }
    // The hit of number n while it is still on the list.
    TSearchResultRef HitOf(int n, const TWishHitModel& list) const {
        // A number never given yields a default entry whose weak pointer locks to null.
        const TSearchResultRef hit = m_hits.value(n).Hit.lock();
        if (!hit) return nullptr;
        // A live pointer is not enough: another owner may keep the result after the hit list
        // dropped it, so the current rows are searched.
        for (int row = 0; row < list.Count(); ++row)
            if (list.RowAt(row).Result == hit) return hit;
        return nullptr;
    }

private:
    int m_last = 0;
    struct Numbered {
        std::weak_ptr<TSearchResult> Hit;
        const TSearchResult* Address = nullptr;
    };
    // Number to hit; m_numbers is the reverse lookup by address that wishhits uses.
    QHash<int, Numbered> m_hits;
    QHash<const TSearchResult*, int> m_numbers;
};

// row.Result must not be null. Field 2 holds the row's WishId, which wishhits replaces with the
// wish's position.
QStringList HitLine(int number, const TWishHitModel::Row& row) {
    const TSearchResult& hit = *row.Result;
    return {"hit",
            QString::number(number),
            QString::number(row.WishId),
            hit.User ? DecodeFileText(hit.User->Nick) : QString(),
            DecodeFileText(hit.FileName),
            QString::fromLatin1(hit.Size),
            QString::number(hit.Bitrate),
            QString::number(KiloHertzOf(hit.Frequency))};
}

} // namespace

void AddWishCommands(TConsole& console, AppCore& core) {
    console.AddCommand({"wish", 2, kUsage, [&console, &core](const QStringList& f) {
                            WishlistService& wishes = core.Wishlist();
                            if (f[0] == "add") return Add(console, core, f);
                            // Worked out before the subcommand is known; only remove and set use
                            // it.
                            const int index = WishIndex(f[1], wishes);
                            if (f[0] == "remove" || f[0] == "set") {
                                if (index < 0) {
                                    console.PrintError("no such wish: " + f[1]);
                                    return;
                                }
                            }
                            if (f[0] == "remove") {
                                // A removal prints nothing.
                                wishes.Remove(index);
                            } else if (f[0] == "set") {
                                if (f.value(2) != "auto" && f.value(2) != "manual") {
                                    console.PrintError("wish needs auto or manual");
                                    return;
                                }
                                // f[2] exists here, as f.value(2) has just matched a mode.
                                wishes.SetAutoDownload(index, f[2] == "auto");
                                console.Print(WishLine(index + 1, wishes.Wishes().value(index)));
                            } else {
                                console.PrintError(
                                    QStringLiteral("wish needs add, remove or set: ") + kUsage);
                            }
                        }});
    console.AddCommand({"wishes", 0, "wishes", [&console, &core](const QStringList&) {
                            const QList<TWish> wishes = core.Wishlist().Wishes();
                            for (int i = 0; i < wishes.size(); ++i)
                                console.Print(WishLine(i + 1, wishes[i]));
                            console.Print({"end", "wishes"});
                        }});
    // Parented to the console, so the numbers last as long as the console that holds the commands
    // capturing them.
    auto* numbers = new THitNumbers(&console);
    console.AddCommand({"wishhits", 0, "wishhits", [&console, &core, numbers](const QStringList&) {
                            const TWishHitModel& list = core.Wishlist().Hits();
                            const QList<TWish> wishes = core.Wishlist().Wishes();
                            for (int row = 0; row < list.Count(); ++row) {
                                const TWishHitModel::Row& r = list.RowAt(row);
                                // Rows without a result are left out of the listing.
                                if (!r.Result) continue;
                                QStringList line = HitLine(numbers->NumberOf(r.Result), r);
                                // The wish as numbered by wishes, found by its query.
                                int wish = 0;
                                // The first wish with the same query wins; 0 when that wish has
                                // since been removed.
                                for (int i = 0; i < wishes.size() && !wish; ++i)
                                    if (wishes[i].Query == r.WishQuery) wish = i + 1;
                                line[2] = QString::number(wish);
                                console.Print(line);
                            }
                            console.Print({"end", "wishhits"});
                        }});
    // The Wishlist tab's Download and double click on a hit, named by its number.
    console.AddCommand({"wishget", 1, "wishget<TAB>n[<TAB>local path]",
                        [&console, &core, numbers](const QStringList& f) {
                            bool ok = false;
                            const int n = f[0].trimmed().toInt(&ok);
                            const TSearchResultRef hit =
                                ok && n > 0 ? numbers->HitOf(n, core.Wishlist().Hits()) : nullptr;
                            if (!hit) {
                                console.PrintError("no such wish hit: " + f[0]);
                                return;
                            }
                            // A successful download prints nothing here; on failure the downloads'
                            // last error, when there is one, is printed.
                            if (core.Transfers().Download(*hit, f.value(1))) return;
                            const TDownloads* d = core.Transfers().Downloads();
                            if (d && !d->LastError().isEmpty()) console.PrintError(d->LastError());
                        }});
    QObject::connect(&core.Wishlist(), &WishlistService::HitAdded, &console,
                     [&console, numbers](int number, const TSearchResultRef& hit) {
                         // A null hit is neither numbered nor printed.
                         if (!hit) return;
                         numbers->Add(hit);
                         // The number printed is the one HitAdded carries; the number THitNumbers
                         // gives, which wishhits lists and wishget takes, is not part of this
                         // line.
                         console.Print({"wishhit", QString::number(number),
                                        hit->User ? DecodeFileText(hit->User->Nick) : QString(),
                                        DecodeFileText(hit->FileName),
                                        QString::fromLatin1(hit->Size),
                                        QString::number(hit->Bitrate),
                                        QString::number(KiloHertzOf(hit->Frequency))});
                     });
}
