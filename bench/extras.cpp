// Figures for the round-trip workers and the falling-blocks game: what an echo to loopback
// costs, how long the GUI thread spends starting a worker, and what one game tick costs.
#include "BenchCommon.h"
#include "extras/IcmpEcho.h"
#include "extras/MultiPing.h"
#include "extras/Tetris.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts its own copy and takes the element at floor(p × size), capped at the last one, so 500
// values give index 250 for 0.5 and 495 for 0.99; an empty list gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Prints the row and records the same value as a figure whose name gets an "extras: " prefix.
void Row(const QString& name, double value, const char* unit) {
    std::printf("%-40s %12.2f %s\n", qPrintable(name), value, unit);
    Figure(QStringLiteral("extras: ") + name, value, unit);
}

void BenchEcho() {
    // A first echo probes whether echoes can be sent at all; if not, one line is printed and no
    // figures are recorded.
    if (IcmpEcho("127.0.0.1", 1000).Status == EchoStatus::Unavailable) {
        std::printf("%-40s %12s\n", "echo to 127.0.0.1", "unavailable");
        return;
    }
    std::vector<double> rtt;
    std::vector<double> call;
    const int echoes = Smoke() ? 50 : 500;
    for (int i = 0; i < echoes; ++i) {
        const auto start = Clock::now();
        const EchoResult r = IcmpEcho("127.0.0.1", 1000);
        call.push_back(Micros(Clock::now() - start));
        // Only answered echoes go into the round trips, so the replies row counts them, while the
        // whole-call times include failures too.
        if (r.Ok()) rtt.push_back(double(r.RoundTripUs));
    }
    Row("echo to 127.0.0.1: round trip median", Percentile(rtt, 0.5), "us");
    Row("echo to 127.0.0.1: round trip p99", Percentile(rtt, 0.99), "us");
    Row("echo to 127.0.0.1: whole call median", Percentile(call, 0.5), "us");
    Row(QStringLiteral("echo to 127.0.0.1: replies of %1").arg(echoes), double(rtt.size()), "");
}

void BenchStartOne() {
    // Workers that hold their echo for a while, as a real 4000 ms time-out would: the GUI
    // thread's cost is only the start.
    TPingWorkers workers([](const QByteArray&, int) {
        // Each fake echo sleeps 50 ms before it reports a time-out, so workers are still busy
        // while later ones start.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EchoResult r;
        r.Status = EchoStatus::TimedOut;
        return r;
    });
    std::vector<double> starts;
    for (int i = 0; i < 200; ++i) {
        workers.Exchange().AppendToQueue("10.0.0." + QByteArray::number(i % 250 + 1));
        const auto start = Clock::now();
        workers.StartOne();
        starts.push_back(Micros(Clock::now() - start));
    }
    const auto start = Clock::now();
    // Timed while fake echoes are still sleeping, so the figure includes waiting for running
    // workers.
    workers.Shutdown(10000);
    Row("worker start on the GUI thread median", Percentile(starts, 0.5), "us");
    Row("worker start on the GUI thread p99", Percentile(starts, 0.99), "us");
    Row("shutdown with workers running", Micros(Clock::now() - start) / 1000, "ms");
}

void BenchTetris() {
    // A fixed seed makes the pieces and the steering repeat from run to run.
    QRandomGenerator random(1);
    TTetris game([&] { return int(random.bounded(7)); });
    game.Start();
    long ticks = 0;
    const auto start = Clock::now();
    const long wanted = Smoke() ? 50000 : 2000000;
    while (ticks < wanted) {
        game.Tick();
        ++ticks;
        // When the game's timer has stopped, the game is started again so the ticks keep coming.
        if (!game.TimerRunning()) game.Start();
        // Steer a little so that rows fill and vanish now and then.
        if (game.FigureInPlay() && game.FigureY() == 1) {
            // bounded(9) gives 0 to 8, so the shift runs from -4 to 4 key presses.
            const int shift = int(random.bounded(9)) - 4;
            for (int i = 0; i < std::abs(shift); ++i)
                game.KeyDown(shift < 0 ? TTetrisKey::Left : TTetrisKey::Right);
        }
    }
    // Microseconds × 1000 / ticks gives nanoseconds per tick, with the restarts and key presses
    // included.
    Row("game tick", Micros(Clock::now() - start) * 1000 / double(ticks), "ns");
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    BenchEcho();
    BenchStartOne();
    BenchTetris();
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
