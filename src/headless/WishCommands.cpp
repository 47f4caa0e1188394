#include "headless/WishCommands.h"

#include "app/AppCore.h"
#include "base/TextCodec.h"
#include "headless/Console.h"
#include "headless/SearchCommands.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/WishlistService.h"

namespace {

const char* const kUsage =
    "wish<TAB>add<TAB>query[<TAB>min kb/s<TAB>min kHz<TAB>min speed index]<TAB>auto|manual, "
    "wish<TAB>remove<TAB>n or wish<TAB>set<TAB>n<TAB>auto|manual";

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
    return ok && n >= 1 && n <= wishes.Count() ? n - 1 : -1;
}

void Add(TConsole& console, AppCore& core, const QStringList& f) {
    // add, query, then either the mode alone or three filters and the mode.
    if (f.size() != 3 && f.size() != 6) {
        console.PrintError(QStringLiteral("wrong number of fields: ") + kUsage);
        return;
    }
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
    const int bitrate =
        ConsoleChoiceIndex(f.size() == 6 ? f[2] : QString(), core.Search().MinBitrateIndex(),
                           MinBitrate, MinBitrateCount(), &ok1);
    const int frequency =
        ConsoleChoiceIndex(f.size() == 6 ? f[3] : QString(), core.Search().MinFrequencyIndex(),
                           MinFrequencyKHz, MinFrequencyCount(), &ok2);
    const int speed =
        ConsoleSpeedIndex(f.size() == 6 ? f[4] : QString(), core.Search().MinSpeedIndex(), &ok3);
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

} // namespace

void AddWishCommands(TConsole& console, AppCore& core) {
    console.AddCommand({"wish", 2, kUsage, [&console, &core](const QStringList& f) {
                            WishlistService& wishes = core.Wishlist();
                            if (f[0] == "add") return Add(console, core, f);
                            const int index = WishIndex(f[1], wishes);
                            if (f[0] == "remove" || f[0] == "set") {
                                if (index < 0) {
                                    console.PrintError("no such wish: " + f[1]);
                                    return;
                                }
                            }
                            if (f[0] == "remove") {
                                wishes.Remove(index);
                            } else if (f[0] == "set") {
                                if (f.value(2) != "auto" && f.value(2) != "manual") {
                                    console.PrintError("wish needs auto or manual");
                                    return;
                                }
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
    QObject::connect(&core.Wishlist(), &WishlistService::HitAdded, &console,
                     [&console](int number, const TSearchResultRef& hit) {
                         if (!hit) return;
                         console.Print({"wishhit", QString::number(number),
                                        hit->User ? DecodeFileText(hit->User->Nick) : QString(),
                                        DecodeFileText(hit->FileName),
                                        QString::fromLatin1(hit->Size),
                                        QString::number(hit->Bitrate),
                                        QString::number(KiloHertzOf(hit->Frequency))});
                     });
}
