// Search over a SharedDB.dat of 100,000 song lines for 20 queries, each against
// `grep -F -i -c QUERY FILE` on the same file in the same run, with the heap allocations one
// search makes.
//
// bench_search [--lines N] [--runs R] [--dir PARENT]
#include "BenchCommon.h"

#include "library/LocalSongs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared so posix_spawnp can hand grep this process's environment, including the LC_ALL set
// before the queries run.
extern char** environ;

// Every heap allocation of the program is counted (malloc itself is replaced, so Qt's
// containers count too), so that a search can show it allocates per hit and never per line.
// AddressSanitizer brings an allocator of its own, which must not be replaced: a build with it
// counts nothing.
static std::atomic<long long> g_allocations{0};

#if defined(__SANITIZE_ADDRESS__)
// Set when the compiler's own macro reports an AddressSanitizer build.
#define QUAVER_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The same test in its __has_feature form, for compilers that report the sanitizer that way.
#define QUAVER_BENCH_ASAN 1
#endif
#endif

#ifdef QUAVER_BENCH_ASAN
// Read at the end to decide whether the allocation figure is reported or a note is printed
// instead.
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
extern "C" {
// glibc's own allocator entry points; the replacements below forward to these, so they do not call
// themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// Counts one allocation per call. Relaxed order is enough because only the running total is read,
// and nothing else is ordered by it.
void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
// realloc counts too, so each growth of a hit list shows up in the figure.
void* realloc(void* p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
// Frees are not counted: only allocations are compared with the number of hits.
void free(void* p) {
    __libc_free(p);
}
}
#endif

namespace {

// One machine-readable figure for bench/run: figure, name, value, unit, goal (see bench/README.md).
double Median(std::vector<double> v) {
    // Sorts the copy it was given and takes the upper middle, so with 4 runs the third smallest is
    // returned.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a program with its output captured; returns the wall time, start-up included.
double TimeProgram(const std::vector<std::string>& args, QByteArray* output) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    // The child writes its output into this pipe, and the parent reads it from the other end.
    if (pipe(pipeFds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // The child does not need the read end, so it is closed there.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    // The parent drops its copy of the write end; without this, read would never see end of file
    // and the loop below would block after the child exits.
    close(pipeFds[1]);
    char buf[256];
    output->clear();
    // Reads until end of file or an error, so the timing includes draining all of grep's output.
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
        output->append(buf, n);
    int status = 0;
    // Reaps the child before the clock is read, so its exit time is counted.
    waitpid(pid, &status, 0);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    close(pipeFds[0]);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

const char* const kWords[] = {
    "love",   "night",  "dance",   "heart",  "summer", "blue",    "fire",     "dream",    "rain",
    "city",   "road",   "baby",    "time",   "light",  "world",   "home",     "girl",     "boy",
    "star",   "moon",   "sun",     "river",  "wild",   "crazy",   "sweet",    "little",   "golden",
    "angel",  "devil",  "shadow",  "ocean",  "train",  "radio",   "money",    "party",    "forever",
    "broken", "silver", "thunder", "winter", "stone",  "highway", "midnight", "paradise",
};
const char* const kArtists[] = {
    "The Beatles", "Abba",           "Queen",        "Madonna",      "Metallica", "Nirvana",
    "Radiohead",   "Daft Punk",      "Moby",         "Eminem",       "U2",        "Blur",
    "Oasis",       "Pink Floyd",     "Led Zeppelin", "Bob Marley",   "Prince",    "Bjork",
    "Portishead",  "Massive Attack", "The Cure",     "Depeche Mode", "New Order", "Pixies",
};

// Builds a title of 1 to 4 words, because bounded's upper bound is exclusive. The first word is
// always capitalised and each later word one time in three. Subtracting 32 turns an ASCII
// lowercase letter into uppercase, for example 'l' (108) into 'L' (76).
QByteArray Title(QRandomGenerator& rng) {
    QByteArray t;
    const int words = int(rng.bounded(1, 5));
    for (int i = 0; i < words; ++i) {
        QByteArray w = kWords[rng.bounded(int(std::size(kWords)))];
        if (i == 0 || rng.bounded(3) == 0) w[0] = char(w[0] - 32);
        if (i) t += ' ';
        t += w;
    }
    return t;
}

QByteArray MakeDatabase(int lines) {
    // A fixed seed, so every run and grep search the same lines.
    QRandomGenerator rng(2001);
    const int rates[] = {96, 112, 128, 160, 192, 256, 320};
    const int freqs[] = {22050, 32000, 44100, 48000};
    QByteArray out;
    out.reserve(qsizetype(lines) * 110);
    for (int i = 0; i < lines; ++i) {
        const QByteArray artist = kArtists[rng.bounded(int(std::size(kArtists)))];
        // Two lines in three take the first prefix (i % 3 is nonzero) and every third line takes
        // the second.
        out += i % 3 ? "C:\\My Music\\" : "\\home\\ann\\Music\\";
        // Years run from 1970 to 2004 (i % 35).
        out += artist + '\\' + Title(rng) + " (" + QByteArray::number(1970 + i % 35) + ")\\";
        // The track number cycles from 01 to 20; for example, i = 4 gives "05".
        out += QByteArray::number(i % 20 + 1).rightJustified(2, '0') + " - " + artist + " - " +
               Title(rng) + ".mp3\t";
        // A size field between 1,000,000 and 8,999,999.
        out += QByteArray::number(rng.bounded(1000000, 9000000)) + '\t';
        out += QByteArray::number(rates[rng.bounded(int(std::size(rates)))]) + '\t';
        out += QByteArray::number(freqs[rng.bounded(int(std::size(freqs)))]) + '\t';
        // One line in eight is Mono (bounded(8) == 0); every line ends in CRLF.
        out += rng.bounded(8) ? "Stereo\r\n" : "Mono\r\n";
    }
    return out;
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int lines = 100000;
    int runs = 9;
    if (Smoke()) {
        lines = 3000;
        runs = 1;
    }
    QString parent = QDir::tempPath();
    const QStringList args = app.arguments();
    // Options are read in pairs, so an unknown flag skips its value and a trailing lone flag is
    // ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--lines")
            lines = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
        else if (args[i] == "--dir")
            parent = args[i + 1];
    }
    // The folder and the generated file are removed when work goes out of scope.
    QTemporaryDir work(parent + "/quaver-bench-search-XXXXXX");
    const QString dat = work.path() + "/SharedDB.dat";
    {
        QFile f(dat);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write(MakeDatabase(lines));
    }
    TLocalSongs db("/music", dat);
    db.UserName = "bench";
    // No Scan is called here; the songs come straight from the generated file.
    db.Songs.LoadFromFile(dat);
    // The first search after a scan builds the folded copy and the index; the queries below are
    // timed after that.
    QElapsedTimer prepare;
    prepare.start();
    // Timed on its own, so that the timed queries below include none of this work.
    db.Songs.PrepareSearch();
    const double prepareMs = double(prepare.nsecsElapsed()) / 1e6;
    std::printf("search index of %d lines built in %.1f ms, holding %.1f MB\n", lines, prepareMs,
                double(db.Songs.SearchMemoryBytes()) / 1e6);

    // Among these, "mp3" matches every line, while "zebra" and "thunderstorm" match none.
    const char* const queries[] = {
        "love",         "beatles",     "daft punk",     "midnight",      "zebra",
        "the",          "x",           "paradise road", "queen - ",      "(1999)",
        "mp3",          "44100",       "mono",          "\\home\\ann\\", "golden angel",
        "crazy little", "metallica -", "05 - ",         "thunderstorm",  "silver",
    };

    // Set before any grep starts, so each spawn passes it on through environ.
    setenv("LC_ALL", "C", 1); // grep's fastest case folding
    std::printf("Search over %d lines (%.1f MB), median of %d runs; grep -F -i -c, LC_ALL=C\n",
                lines, double(db.Songs.FileBytes().size()) / 1e6, runs);
    std::printf("  %-16s %8s %10s %12s %10s %8s %8s %12s\n", "query", "hits", "Search ms",
                "ForEachHit ms", "grep ms", "Search", "ForEach", "allocations");
    // Allocations of one search: one per hit and the growth of the hit list, none per line.
    std::vector<double> speedups, inPlaceSpeedups;
    double ourTotal = 0, inPlaceTotal = 0, grepTotal = 0;
    long long worstExtraAllocations = 0; // beyond one per hit
    for (const char* q : queries) {
        std::vector<double> ours, inPlace, theirs;
        qsizetype hits = 0;
        long long allocations = 0;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            // The count is read before the clock starts, and the difference is taken after the
            // search, so only the search's allocations count.
            const long long before = g_allocations.load();
            t.start();
            const QByteArrayList result = db.Search(q, 0, 0);
            ours.push_back(double(t.nsecsElapsed()) / 1e6);
            // Only the last run's count is kept; every run does the same search.
            allocations = g_allocations.load() - before;
            // The result holds one entry beyond the hits, so one is taken off.
            hits = result.size() - 1;
        }
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer t;
            qsizetype seen = 0;
            t.start();
            db.ForEachHit(q, 0, 0, [&seen](QByteArrayView) { ++seen; });
            inPlace.push_back(double(t.nsecsElapsed()) / 1e6);
            // ForEachHit must visit exactly as many hits as Search returned; otherwise the
            // benchmark fails with status 1.
            if (seen != hits) return 1;
        }
        QByteArray out;
        for (int r = 0; r < runs; ++r)
            theirs.push_back(TimeProgram(
                {"grep", "-F", "-i", "-c", q, QFile::encodeName(dat).toStdString()}, &out));
        // grep -c prints the number of matching lines, so the search must count lines matched
        // case-insensitively the same way, or the benchmark fails.
        if (out.trimmed().toLongLong() != hits) {
            std::fprintf(stderr, "%s: %lld hits, grep counts %s\n", q, (long long)hits,
                         out.trimmed().constData());
            return 1;
        }
        const double o = Median(ours), v = Median(inPlace), g = Median(theirs);
        // Starts from 0, so a query that allocates fewer times than it has hits never lowers the
        // worst figure.
        worstExtraAllocations = std::max(worstExtraAllocations, allocations - (long long)hits);
        ourTotal += o;
        inPlaceTotal += v;
        grepTotal += g;
        // Above 1 means the search beat grep; for example, 4 ms for grep against 0.5 ms gives 8x.
        speedups.push_back(g / o);
        inPlaceSpeedups.push_back(g / v);
        std::printf("  %-16s %8lld %10.3f %12.3f %10.3f %7.1fx %7.1fx %12lld\n", q, (long long)hits,
                    o, v, g, g / o, g / v, allocations);
    }
    std::printf("  all 20 queries: Search %.1f ms, ForEachHit %.1f ms, grep %.1f ms\n", ourTotal,
                inPlaceTotal, grepTotal);
    std::printf("  speedup per query over grep (goal 5x): Search median %.1fx lowest %.1fx; "
                "ForEachHit median %.1fx lowest %.1fx\n",
                Median(speedups), *std::min_element(speedups.begin(), speedups.end()),
                Median(inPlaceSpeedups),
                *std::min_element(inPlaceSpeedups.begin(), inPlaceSpeedups.end()));
    Figure("search: speedup over grep, median query", Median(speedups), "x", ">=5");
    Figure("search: speedup over grep, slowest query",
           *std::min_element(speedups.begin(), speedups.end()), "x", ">=5");
    Figure("search: index build (first search after a scan)", prepareMs, "ms", "");
    // Spread over every line, so 200 extra allocations over 100,000 lines gives 0.002, well under
    // the goal of 1.
    if (kAllocationsCounted)
        Figure("search: allocations per line beyond hits, worst query",
               double(worstExtraAllocations) / double(lines), "", "<1");
    else
        std::printf("allocations not counted: built with AddressSanitizer\n");
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
