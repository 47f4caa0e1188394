#include "headless/SearchCommands.h"

#include "app/AppCore.h"
#include "base/TextCodec.h"
#include "headless/Console.h"
#include "search/AnswerLimit.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/SearchRun.h"

#include <QDateTime>
#include <QList>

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

// Peers answer one source at most a few searches in a short window and drop the rest without a
// word, and the wishes ask them too. An empty answer to the third search in that window is more
// likely that limit than a song nobody has: the person is told so instead of a bare (0).
constexpr int kQuickSearches = 3;

// Which search the results belong to and how it stands. Every search that clears the list gets
// a new number, so a front end that names a row by search and row can never reach a row of a
// later search.
class TSearchStates : public QObject {
public:
    TSearchStates(TConsole& console, AppCore& core)
        : QObject(&console), m_console(console), m_core(core) {
        connect(&core.Search().SearchRun(), &TSearchRun::Finished, this,
                [this](int found) { Ended(found); });
    }

    int Id() const { return m_id; }

    // The list was cleared for a new search of query.
    void Started(const QString& query) {
        ++m_id;
        m_query = query;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        m_starts.removeIf(
            [now](qint64 t) { return now - t >= TAnswerLimiter::DefaultSourceWindowMs; });
        m_starts << now;
        m_quick = m_starts.size() >= kQuickSearches;
        m_state = m_core.Search().Searching() ? "searching" : StateOf(Rows());
        m_console.PrintEvent(Line());
    }
    // The Stop button is about to end the running search.
    void Stopping() { m_stopping = m_core.Search().Searching(); }

    QStringList Line() const {
        return {"searchstate", QString::number(m_id), m_state, QString::number(Rows()), m_query};
    }

private:
    int Rows() const { return m_core.Search().SearchResults().ListView().Count(); }
    QString StateOf(int found) const {
        if (found >= m_core.Search().MaxSearchResults()) return "full";
        if (found > 0) return "finished";
        return m_quick ? "ratelimit" : "nothing";
    }
    void Ended(int found) {
        if (m_id == 0) return;
        m_state = m_stopping ? QStringLiteral("stopped") : StateOf(found);
        m_stopping = false;
        m_console.PrintEvent(Line());
    }

    TConsole& m_console;
    AppCore& m_core;
    int m_id = 0; // 0: no search yet
    QString m_query;
    QString m_state = "none";
    QList<qint64> m_starts; // when the recent searches began
    bool m_quick = false;
    bool m_stopping = false;
};

// Downloads a result row, the save dialog answered by the console when no path is given.
void DownloadResult(TConsole& console, AppCore& core, const TSearchResultRef& result,
                    const QString& path) {
    if (core.Transfers().Download(*result, path)) return;
    const TDownloads* d = core.Transfers().Downloads();
    if (d && !d->LastError().isEmpty()) console.PrintError(d->LastError());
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
    auto* states = new TSearchStates(console, core);

    console.AddCommand(
        {"search", 1,
         "search<TAB>query[<TAB>min kb/s<TAB>min kHz<TAB>min speed index<TAB>max results]",
         [&console, &core, states](const QStringList& f) {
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
             using Start = SearchService::SearchStart;
             const Start started = core.Search().StartSearch(in);
             if (started == Start::QueryTooLong)
                 console.PrintError("query too long: at most " +
                                    QString::number(Datagram::MaxQueryBytes) + " bytes");
             // Both clear the list (a search with nobody to ask finds nothing at once).
             if (started == Start::Started || started == Start::Failed) states->Started(f[0]);
         }});
    console.AddCommand({"stop", 0, "stop", [&core, states](const QStringList&) {
                            states->Stopping();
                            core.Search().StopSearch();
                        }});
    console.AddCommand({"searchstate", 0, "searchstate",
                        [&console, states](const QStringList&) { console.Print(states->Line()); }});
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
                            DownloadResult(console, core, result, f.value(1));
                        }});
    // A row named by its search as well: a front end that has not yet heard of a newer search
    // must not get whatever file now stands at that row number.
    console.AddCommand(
        {"getresult", 2, "getresult<TAB>search<TAB>n[<TAB>local path]",
         [&console, &core, &rows, states](const QStringList& f) {
             bool idOk = false, nOk = false;
             const int id = f[0].trimmed().toInt(&idOk);
             const int n = f[1].trimmed().toInt(&nOk);
             // Only a number this run gave out can be "no longer shown"; any other is told as
             // such, so that a front end does not think a search of its own was replaced.
             if (!idOk || id <= 0 || id > states->Id()) {
                 console.PrintError("no such search: " + f[0] + ": nothing was downloaded");
                 return;
             }
             if (id != states->Id()) {
                 console.PrintError("search " + f[0] + " is no longer shown (search " +
                                    QString::number(states->Id()) + " is): nothing was downloaded");
                 return;
             }
             const TSearchResultRef result = nOk ? rows.ResultAt(n - 1) : TSearchResultRef();
             if (!result) {
                 console.PrintError("no such result: " + f[1]);
                 return;
             }
             DownloadResult(console, core, result, f.value(2));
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
