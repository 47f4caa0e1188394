#include "headless/SearchCommands.h"

#include "app/AppCore.h"
#include "base/TextCodec.h"
#include "headless/Console.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"

namespace {

int Identity(int index) {
    return index;
}

// The values of a choice box, "0 20 24 ...".
QString ChoiceValues(int (*valueOf)(int), int count) {
    QStringList values;
    for (int i = 0; i < count; ++i)
        values << QString::number(valueOf(i));
    return values.join(' ');
}

QStringList ResultLine(const TResultListModel& rows, int row) {
    using C = TResultListModel;
    return {"result",
            QString::number(row + 1),
            rows.Cell(row, C::User),
            rows.Cell(row, C::File),
            rows.Cell(row, C::Size),
            rows.Cell(row, C::Kbps),
            rows.Cell(row, C::KHz),
            rows.Cell(row, C::Folder)};
}

} // namespace

int ConsoleChoiceIndex(const QString& field, int stored, int (*valueOf)(int), int count, bool* ok) {
    *ok = true;
    if (field.trimmed().isEmpty()) return stored;
    bool number = false;
    const int value = field.trimmed().toInt(&number);
    if (number)
        for (int i = 0; i < count; ++i)
            if (valueOf(i) == value) return i;
    *ok = false;
    return -1;
}

int ConsoleSpeedIndex(const QString& field, int stored, bool* ok) {
    return ConsoleChoiceIndex(field, stored, Identity, SearchChoices::MinSpeedCount(), ok);
}

QString ConsoleChoicesText(bool withMaxResults) {
    using namespace SearchChoices;
    QString text = "no such choice: min kb/s " + ChoiceValues(MinBitrate, MinBitrateCount()) +
                   ", min kHz " + ChoiceValues(MinFrequencyKHz, MinFrequencyCount()) +
                   ", min speed index 0.." + QString::number(MinSpeedCount() - 1);
    if (withMaxResults) text += ", max results " + ChoiceValues(MaxResults, MaxResultsCount());
    return text;
}

void AddSearchCommands(TConsole& console, AppCore& core) {
    const TResultListModel& rows = core.Search().SearchResults().ListView();

    console.AddCommand(
        {"search", 1,
         "search<TAB>query[<TAB>min kb/s<TAB>min kHz<TAB>min speed index<TAB>max results]",
         [&console, &core](const QStringList& f) {
             SearchInput in;
             in.Query = f[0];
             bool ok1, ok2, ok3, ok4;
             using namespace SearchChoices;
             in.MinBitrateIndex = ConsoleChoiceIndex(f.value(1), core.Search().MinBitrateIndex(),
                                                     MinBitrate, MinBitrateCount(), &ok1);
             in.MinFrequencyIndex =
                 ConsoleChoiceIndex(f.value(2), core.Search().MinFrequencyIndex(), MinFrequencyKHz,
                                    MinFrequencyCount(), &ok2);
             in.MinSpeedIndex = ConsoleSpeedIndex(f.value(3), core.Search().MinSpeedIndex(), &ok3);
             in.MaxResultsIndex =
                 ConsoleChoiceIndex(f.value(4), core.Search().MaxSearchResultsIndex(), MaxResults,
                                    MaxResultsCount(), &ok4);
             if (!(ok1 && ok2 && ok3 && ok4)) {
                 console.PrintError(ConsoleChoicesText(true));
                 return;
             }
             if (core.Search().StartSearch(in) == SearchService::SearchStart::QueryTooLong)
                 console.PrintError("query too long: at most " +
                                    QString::number(Datagram::MaxQueryBytes) + " bytes");
         }});
    console.AddCommand(
        {"stop", 0, "stop", [&core](const QStringList&) { core.Search().StopSearch(); }});
    console.AddCommand({"download", 1, "download<TAB>n[<TAB>local path]",
                        [&console, &core, &rows](const QStringList& f) {
                            bool ok = false;
                            const int n = f[0].toInt(&ok);
                            const TSearchResultRef result =
                                ok ? rows.ResultAt(n - 1) : TSearchResultRef();
                            if (!result) {
                                console.PrintError("no such result: " + f[0]);
                                return;
                            }
                            // Without a path the save dialog is asked, which the console answers
                            // itself.
                            if (core.Transfers().Download(*result, f.value(1))) return;
                            const TDownloads* d = core.Transfers().Downloads();
                            if (d && !d->LastError().isEmpty()) console.PrintError(d->LastError());
                        }});
    console.AddCommand({"results", 0, "results", [&console, &rows](const QStringList&) {
                            for (int r = 0; r < rows.Count(); ++r)
                                console.Print(ResultLine(rows, r));
                            console.Print({"end", "results"});
                        }});
    // "Search the web too": switched as the window's check box does; without a field the
    // current choice is told.
    console.AddCommand({"web", 0, "web[<TAB>on|off]", [&console, &core](const QStringList& f) {
                            if (!f.isEmpty()) {
                                if (f[0] != "on" && f[0] != "off") {
                                    console.PrintError("web needs on or off");
                                    return;
                                }
                                core.Search().SetSearchTheWeb(f[0] == "on");
                            }
                            console.Print({"web", core.Search().SearchTheWeb() ? "on" : "off"});
                        }});
    // The Buy button, except that the shop's address is printed instead of opened.
    console.AddCommand({"buy", 1, "buy<TAB>query", [&console, &core](const QStringList& f) {
                            console.Print({"tell", core.Search().ShopUrl(f[0])});
                        }});
    QObject::connect(&rows, &TResultListModel::RowAdded, &console,
                     [&console, &rows](int row) { console.Print(ResultLine(rows, row)); });
}
