// Responsiveness of the window: the longest stall of the main window's event loop, seen by a
// 10 ms timer that measures its own lateness, while the real TForm1 (offscreen platform)
//  (a) applies the directory's reply to a login with 100,000 users online, as it arrives over
//      HTTP from a quaver-directory running in a thread of this process,
//  (b) takes 500 search results per second from a peer over UDP,
//  (c) downloads a file at full speed over loopback from an upload server in another thread.
//
// bench_responsiveness [--users N] [--runs R] [--mb MB] [--dir PARENT] [--whole]
//                       [--default-malloc]
// --whole fills the Online Users list model in one piece, for comparison; --default-malloc
// leaves the C library's allocator as it comes instead of setting it up as the program does.
#include "BenchCommon.h"

#include "DirectoryServer.h"

#include "app/AppCore.h"
#include "base/AppUtil.h"
#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/UserInterface.h"
#include "directory/OnlineUsers.h"
#include "directory/UserListModel.h"
#include "gui/MainWindow.h"
#include "library/WirePath.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

// Nobody at the screen: every question gets the answer that changes nothing.
class SilentUserInterface : public UserInterface {
public:
    void ShowMessage(const QString&, const QString&) override {}
    bool AskYesNo(const QString&, const QString&, Icon) override { return false; }
    QString AskSaveFile(const QString&, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString AskFolder(const QString&, const QString&) override { return {}; }
    bool OpenUrl(const QString&) override { return true; }
    bool OpenFile(const QString&) override { return true; }
};

// With QUAVER_BENCH_TRACE set, names every event that took long to deliver.
class TracingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!m_trace) return QApplication::notify(receiver, event);
        QElapsedTimer t;
        t.start();
        const QByteArray what =
            QByteArray(receiver->metaObject()->className()) + "/" +
            (receiver->parent() ? receiver->parent()->metaObject()->className() : "-") + " event " +
            QByteArray::number(int(event->type())) + " " + receiver->objectName().toLatin1();
        const bool done = QApplication::notify(receiver, event);
        if (t.nsecsElapsed() > 15e6)
            std::fprintf(stderr, "  %.1f ms in %s\n", t.nsecsElapsed() / 1e6, what.constData());
        return done;
    }

private:
    const bool m_trace = qEnvironmentVariableIsSet("QUAVER_BENCH_TRACE");
};

// The CPU time this thread has used, in milliseconds.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A 10 ms timer on the window's thread that keeps the worst lateness of its ticks, and the CPU
// time the thread used in the interval of that tick: on a busy machine a stall may be the
// scheduler's, not the window's.
class StallMeter : public QObject {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const double cpu = ThreadCpuMs();
            const double late = double(now - m_last) / 1e6 - 10.0;
            if (late > m_worst) {
                m_worst = late;
                m_worstCpu = cpu - m_lastCpu;
            }
            m_worstWork = std::max(m_worstWork, cpu - m_lastCpu);
            if (qEnvironmentVariableIsSet("QUAVER_BENCH_TRACE") && late > 30)
                std::fprintf(stderr, "stall %.1f ms, of which %.1f ms on the CPU\n", late,
                             cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
        });
        m_clock.start();
        m_timer.start();
    }
    void Reset() {
        m_worst = m_worstCpu = m_worstWork = 0;
        m_last = m_clock.nsecsElapsed();
        m_lastCpu = ThreadCpuMs();
    }
    // The longest lateness of a tick.
    double Worst() const { return m_worst; }
    // CPU time used by the window's thread in the interval of the latest tick.
    double WorstCpu() const { return m_worstCpu; }
    // The most CPU time the window's thread used between two ticks.
    double WorstWork() const { return m_worstWork; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_lastCpu = 0;
    double m_worst = 0;
    double m_worstCpu = 0;
    double m_worstWork = 0;
};

// Runs the event loop until cond holds (checked every 5 ms) or timeoutMs passed.
bool RunUntil(const std::function<bool()>& cond, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (cond()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    if (!cond()) loop.exec();
    return cond();
}

void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}

// An object living in a thread of its own; work is handed to it with Run.
class Worker {
public:
    Worker() {
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    ~Worker() {
        m_thread.quit();
        m_thread.wait();
    }
    void Run(const std::function<void()>& work) {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }
    QObject* Context() { return &m_context; }

private:
    QThread m_thread;
    QObject m_context;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

static int RunBench(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program starts the window (RunGui); --default-malloc leaves the C library as it is.
    bool defaultMalloc = false;
    for (int i = 1; i < argc; ++i)
        defaultMalloc = defaultMalloc || QByteArray(argv[i]) == "--default-malloc";
    if (!defaultMalloc) FreeSmallBlocksAtOnce();
    TracingApplication app(argc, argv);
    int users = 100000, runs = 5, megabytes = 100;
    if (Smoke()) {
        users = 2000;
        runs = 1;
        megabytes = 4;
    }
    QString parent = QDir::tempPath();
    const QStringList args = app.arguments();
    const bool whole = args.contains("--whole");
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--users")
            users = args[++i].toInt();
        else if (args[i] == "--runs")
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--mb")
            megabytes = std::max(1, args[++i].toInt());
        else if (args[i] == "--dir")
            parent = args[++i];
    }

    QTemporaryDir work(parent + "/quaver-bench-responsiveness-XXXXXX");
    const QString home = work.path() + "/home/";
    const QString shared = work.path() + "/shared/";
    const QString peerShared = work.path() + "/peer/";
    const QString saves = work.path() + "/saves/";
    for (const QString& d : {home, shared, peerShared, saves})
        QDir().mkpath(d);
    // Loopback addresses of their own, so that the fixed UDP port meets no other program.
    const int net = QRandomGenerator::global()->bounded(1, 250);
    const QString windowAddress = QStringLiteral("127.1.%1.1").arg(net);
    const QString peerAddress = QStringLiteral("127.1.%1.2").arg(net);

    // (c)'s peer: an upload server sharing one large file.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(QRandomGenerator::global()->bounded(256));
    const QString bigSong = peerShared + "Big Song.mp3";
    {
        QFile f(bigSong);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        for (int i = 0; i < megabytes; ++i)
            f.write(block);
    }
    const qint64 bigSize = QFileInfo(bigSong).size();
    Worker peerThread;
    TTcpServer* upload = nullptr;
    QString uploadPort;
    peerThread.Run([&] {
        upload = new TTcpServer;
        upload->SetSharedFolder(peerShared);
        if (upload->Start("0", QString(), peerAddress)) uploadPort = upload->BoundPort();
    });
    if (uploadPort.isEmpty()) {
        std::fprintf(stderr, "cannot start the upload server on %s\n", qPrintable(peerAddress));
        return 1;
    }

    // (a)'s directory server, with every user online filled in.
    Worker serverThread;
    DirectoryServer* server = nullptr;
    QString error;
    serverThread.Run([&] {
        DirectoryServerOptions options;
        options.port = 0;
        options.dataDir = work.path() + "/directory";
        options.hashIterations = 1000;
        options.syncListUsers = users * 2; // the list is built for the request, in its thread
        server = new DirectoryServer(options);
        if (!server->Start(&error)) return;
        for (int i = 0; i < users; ++i) {
            UserAnnounce user;
            user.nick = "u" + QByteArray::number(i).rightJustified(6, '0');
            user.address =
                "10.1." + QByteArray::number((i >> 8) & 255) + '.' + QByteArray::number(i & 255);
            user.port = 6000 + i % 1000;
            user.songCount = i % 3000;
            user.sharedMB = i % 5000;
            user.connType = i % 10;
            server->Directory().Refresh(user, server->Now());
        }
        UserAnnounce peer;
        peer.nick = "peer";
        peer.address = peerAddress.toLatin1();
        peer.port = uploadPort.toInt();
        peer.songCount = 1;
        peer.connType = 8;
        server->Directory().Refresh(peer, server->Now());
    });
    if (!error.isEmpty()) {
        std::fprintf(stderr, "cannot start the directory server: %s\n", qPrintable(error));
        return 1;
    }

    // The window's data folder: a stored login, no first-run questions.
    QByteArray dat;
    const QByteArray lines[] = {
        "1", "", "", "1", "",
        "",  "", "", "",  "http://127.0.0.1:" + QByteArray::number(server->Port())};
    for (const QByteArray& line : lines)
        dat += EnCrypt(line) + "\r\n";
    if (!WriteFile(home + "Quaver.dat", dat) ||
        !WriteFile(home + "Quaver.ini",
                   "[Options]\r\nNickName=bench\r\nNickNamePwd=secret\r\nConnectionType=7\r\n"
                   "BaseDir=" +
                       QFile::encodeName(shared) + "\r\nFirstTime=0\r\nAcceptTerms=1\r\n") ||
        !WriteFile(home + "servers.ini",
                   "[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n"))
        return 1;
    DataFolder::SetPath(home);
    DataFolder::InstallDefaults();

    SilentUserInterface ui;
    // The core outlives its window.
    auto appCore = std::make_unique<AppCore>();
    appCore->SetBindOption(windowAddress);
    auto form = std::make_unique<TForm1>(*appCore);
    AppCore& core = form->Core();
    core.SetUserInterface(&ui);
    if (whole) core.Directory().OnlineUsersModel().SetSliceRows(users * 2);
    int listsApplied = 0;
    QObject::connect(&core.Directory(), &DirectoryService::OnlineUsersChanged, &core,
                     [&](int) { ++listsApplied; });
    form->show();
    const int expected = users + 2; // the peer and the window itself
    auto listShown = [&] {
        return core.Directory().OnlineUsers().Count() >= expected &&
               core.Directory().OnlineUsersModel().rowCount() ==
                   core.Directory().OnlineUsers().Count();
    };
    if (!RunUntil([&] { return listsApplied > 0 && listShown(); }, 120000)) {
        std::fprintf(stderr, "the window did not log in (%d users online, %d rows)\n",
                     core.Directory().OnlineUsers().Count(),
                     core.Directory().OnlineUsersModel().rowCount());
        return 1;
    }
    std::printf("window online with %d users\n", core.Directory().OnlineUsers().Count());
    RunFor(500);
    StallMeter meter;

    // Idle, for reference.
    meter.Reset();
    RunFor(1000);
    const double idle = meter.Worst();
    std::printf("idle\tlongest stall %.1f ms\n", idle);

    // (a) A login whose reply holds the whole list: what the login dialog's Apply does.
    std::vector<double> listStalls, listWork, listTimes;
    const LoginInput login = core.Directory().StoredLogin(shared);
    for (int r = 0; r < runs; ++r) {
        const int before = listsApplied;
        meter.Reset();
        QElapsedTimer t;
        t.start();
        // The login dialog's Apply itself (settings written, the old list dropped, the request
        // sent) is not what is measured: the stall counts from the request on.
        QElapsedTimer apply;
        apply.start();
        core.Directory().ApplyLogin(login);
        const double applyMs = apply.nsecsElapsed() / 1e6;
        meter.Reset();
        if (!RunUntil([&] { return listsApplied > before && listShown(); }, 60000)) {
            std::fprintf(stderr, "the list of run %d was not shown\n", r + 1);
            return 1;
        }
        listTimes.push_back(t.nsecsElapsed() / 1e6);
        RunFor(200);
        listStalls.push_back(meter.Worst());
        listWork.push_back(meter.WorstWork());
        std::printf("list of %d users\trun %d: Apply %.0f ms, list shown after %.0f ms, longest "
                    "stall %.1f ms (%.1f ms of it on the CPU), longest work %.1f ms\n",
                    core.Directory().OnlineUsers().Count(), r + 1, applyMs, listTimes.back(),
                    listStalls.back(), meter.WorstCpu(), listWork.back());
    }

    // (b) 500 results per second: five hit lines from one user every 10 ms, one second per
    // search (a search collects at most 500), a new search each second.
    Worker senderThread;
    QUdpSocket* sender = nullptr;
    QTimer* pace = nullptr;
    int sent = 0;
    senderThread.Run([&] {
        sender = new QUdpSocket;
        sender->bind(QHostAddress(peerAddress), 0);
        pace = new QTimer;
        pace->setTimerType(Qt::PreciseTimer);
        pace->setInterval(10);
        QObject::connect(pace, &QTimer::timeout, sender, [&] {
            QByteArray body = "u000001\r";
            for (int i = 0; i < 5; ++i, ++sent)
                body += "\\music\\Artist " + QByteArray::number(sent % 97) + "\\Song number " +
                        QByteArray::number(sent) + ".mp3\t4123456\t128\t44100\tStereo\r";
            sender->writeDatagram(Datagram::Build(Datagram::SearchHits, body),
                                  QHostAddress(windowAddress), 3593);
        });
    });
    std::vector<double> resultStalls, resultWork;
    int shownResults = 0;
    for (int r = 0; r < runs; ++r) {
        SearchInput search;
        search.Query = QStringLiteral("Song number");
        search.MaxResultsIndex = 6;
        meter.Reset();
        core.Search().StartSearch(search);
        if (r == 0) senderThread.Run([&] { pace->start(); });
        RunFor(1000);
        resultStalls.push_back(meter.Worst());
        resultWork.push_back(meter.WorstWork());
        shownResults = std::max(shownResults, core.Search().SearchResults().ListView().rowCount());
        std::printf("results\tsearch %d: %d rows, longest stall %.1f ms (%.1f ms of it on the "
                    "CPU), longest work %.1f ms\n",
                    r + 1, core.Search().SearchResults().ListView().rowCount(), resultStalls.back(),
                    meter.WorstCpu(), resultWork.back());
    }
    senderThread.Run([&] {
        delete pace;
        delete sender;
    });
    core.Search().StopSearch();

    // (c) A download at full speed over loopback.
    std::vector<double> downloadStalls, downloadWork;
    double rate = 0;
    const TOnlineUserPtr peer = core.Directory().OnlineUsers().FindByNick("peer");
    if (!peer) {
        std::fprintf(stderr, "the peer is not listed\n");
        return 1;
    }
    for (int r = 0; r < std::min(runs, 3); ++r) {
        const QString local = saves + QStringLiteral("Big Song %1.mp3").arg(r);
        const TSearchResult song(peer, NativeToWire(bigSong) + '\t' + QByteArray::number(bigSize) +
                                           "\t128\t44100\tStereo");
        bool done = false;
        QObject watch; // the connection ends with the run
        QObject::connect(core.Transfers().Downloads(), &TDownloads::DownloadChanged, &watch,
                         [&](const QString& state, const QString& path) {
                             if (path == local && state != "queued" && state != "connecting" &&
                                 state != "receiving")
                                 done = true;
                         });
        meter.Reset();
        QElapsedTimer t;
        t.start();
        if (!core.Transfers().Download(song, local)) {
            std::fprintf(stderr, "the download did not start\n");
            return 1;
        }
        if (!RunUntil([&] { return done; }, 120000)) {
            std::fprintf(stderr, "the download did not end\n");
            return 1;
        }
        const double seconds = t.nsecsElapsed() / 1e9;
        downloadStalls.push_back(meter.Worst());
        downloadWork.push_back(meter.WorstWork());
        const qint64 got = QFileInfo(local).size();
        rate = std::max(rate, got / 1048576.0 / seconds);
        std::printf("download\trun %d: %lld bytes in %.2f s (%.0f MiB/s), longest stall %.1f ms\n",
                    r + 1, got, seconds, got / 1048576.0 / seconds, downloadStalls.back());
        QFile::remove(local);
        if (got != bigSize) {
            std::fprintf(stderr, "the download is incomplete\n");
            return 1;
        }
    }

    Figure("responsiveness: idle loop, longest stall", idle, "ms", "");
    Figure(QStringLiteral("responsiveness: %1-user list applied, longest stall").arg(users),
           Max(listStalls), "ms", "<=50");
    Figure(QStringLiteral("responsiveness: %1-user list applied, median run").arg(users),
           Median(listStalls), "ms", "");
    Figure(QStringLiteral("responsiveness: %1-user list applied, longest work").arg(users),
           Max(listWork), "ms", "");
    Figure("responsiveness: 500 results/s, longest stall", Max(resultStalls), "ms", "<=50");
    Figure("responsiveness: 500 results/s, longest work", Max(resultWork), "ms", "");
    Figure("responsiveness: download at full speed, longest stall", Max(downloadStalls), "ms",
           "<=50");
    Figure("responsiveness: download at full speed, longest work", Max(downloadWork), "ms", "");
    Figure("responsiveness: download at full speed, rate", rate, "MiB/s", "");
    std::printf("results shown per search: up to %d\n", shownResults);

    form.reset();
    appCore.reset();
    peerThread.Run([&] { delete upload; });
    serverThread.Run([&] { delete server; });
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
