// Scraping time of the three web search engine readers on result pages of the largest size read
// (1 MiB), full of song entries, and on a pathological page of unclosed links.
//
// bench_web [--runs R]
#include "BenchCommon.h"
#include "library/StringHandling.h"
#include "search/WebSearch.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

QByteArray Fill(const QByteArray& head, const QByteArray& entry, const QByteArray& tail) {
    QByteArray page = head;
    // Entries are added while the page plus one more entry stays under the room left for the tail,
    // so the finished page is just under 1 MiB.
    const qsizetype room = 1024 * 1024 - head.size() - tail.size();
    for (int i = 0; page.size() + entry.size() < room; ++i)
        page += QByteArray(entry).replace("N", QByteArray::number(i));
    return page + tail;
}

void Run(const char* name, const QByteArray& page, int runs,
         const std::function<int(const QByteArrayList&)>& scrape) {
    QByteArrayList lines;
    // The page is split into lines once, outside the timed loop, so only scraping is timed.
    LoadMemoFromMemoryStream(lines, page);
    int links = 0;
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < runs; ++r)
        links = scrape(lines);
    // The time is averaged over the runs. The link count comes from the last run.
    const double ms = double(t.nsecsElapsed()) / 1e6 / runs;
    std::printf("%-28s %8lld bytes %7d links %9.2f ms/page\n", name, (long long)page.size(), links,
                ms);
    Figure(QStringLiteral("web: %1, 1 MiB page").arg(name), ms, "ms");
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Five runs by default, one in a smoke run; "--runs R" overrides both.
    int runs = Smoke() ? 1 : 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--runs") runs = QByteArray(argv[i + 1]).toInt();
    const QByteArray base = "http://engine/cgi-bin/mp3asp/";
    // A predicate that answers false for every input, given to Mp3Bot.
    auto none = [](const QByteArray&) { return false; };

    Run("Mp3Bot",
        Fill("<TR><TD B>\n", "<TD width=0><a href=\"http://s/d/N.mp3\">song_N.mp3</a></TD>", "\n"),
        runs, [&](const QByteArrayList& l) {
            return int(WebScrapers::Mp3Bot(l, base, none).Links.size());
        });
    Run("AudioFind", Fill("<b>matches</font> ", "<a href=http://s/d/N.mp3>song_N.mp3</a> ", "\n"),
        runs, [](const QByteArrayList& l) {
            return int(WebScrapers::AudioFind(l, "engine").Links.size());
        });
    Run("AudioFind unclosed links", Fill("<b>matches</font> ", "http://s/N>", "\n"), runs,
        [](const QByteArrayList& l) {
            return int(WebScrapers::AudioFind(l, "engine").Links.size());
        });
    Run("Mp3Board",
        Fill("<td bgcolor=\"#a40000\">\n", "<a href=\"http://s/d/N.mp3\">song_N.mp3</a>\n",
             "</table>\n"),
        runs,
        [&](const QByteArrayList& l) { return int(WebScrapers::Mp3Board(l, base).Links.size()); });
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
