/*
 * Exercises the ping worker pool by giving TPingWorkers a fake echo function, so each test decides
 * when and how every echo answers. Addresses go into the exchange's queue, and each StartOne takes
 * one of them and runs the echo on a worker thread. Finished echoes come back through the exchange
 * as results the test takes one at a time, along with a round-trip table looked up by address.
 * Results arrive asynchronously, so the tests poll with WaitUntil before they check counts. The
 * last test sends a real echo to loopback and skips itself where no echo can be sent.
 */
#include "extras/MultiPing.h"

#include "common/TestUtil.h"
#include "directory/OnlineUsers.h"

#include <QSet>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// A door a fake echo waits at until the test opens it (or a bound passes).
class Gate {
public:
    // The flag is set under the lock before every waiter is woken, so a waiter that checks the
    // predicate afterwards sees the gate open and does not sleep again.
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Returns once the gate is open or once the bound passes, whichever comes first. The bound
    // keeps a test that never opens its gate from hanging a worker thread for ever, and the
    // predicate form ignores spurious wakeups.
    void Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Fills both round-trip fields so they agree. For example, 17 ms gives RoundTripUs 17000.
EchoResult Answer(EchoStatus status, quint32 ms = 0) {
    EchoResult r;
    r.Status = status;
    r.RoundTripMs = ms;
    r.RoundTripUs = qint64(ms) * 1000;
    return r;
}

struct TakenResult {
    QByteArray address;
    quint32 ms = 0;
};

// Returns false, leaving out untouched as far as this test relies on, when the exchange holds no
// finished result.
bool TakeResult(TPingWorkers& workers, TakenResult* out) {
    return workers.Exchange().TakeFirstResult(&out->address, &out->ms);
}

} // namespace

TEST(MultiPingTest, TwoWorkersHandBackTheirResultsInTheOrderTheyFinish) {
    // Both gates are created here, before any worker starts, so the workers only look them up with
    // at() and never change the map while it is shared. The lambdas hold shared pointers, so the
    // gates and the counter live as long as any worker does.
    auto gates = std::make_shared<std::map<QByteArray, Gate>>();
    (*gates)["10.0.0.1"];
    (*gates)["10.0.0.2"];
    auto entered = std::make_shared<std::atomic<int>>(0);
    TPingWorkers workers([gates, entered](const QByteArray& address, int timeoutMs) {
        // Every start is expected to pass the pool's 4000 ms echo timeout to the echo function.
        EXPECT_EQ(timeoutMs, 4000);
        ++*entered;
        gates->at(address).Wait();
        return Answer(EchoStatus::Reply, address.endsWith('1') ? 17 : 42);
    });
    workers.Exchange().AppendToQueue("10.0.0.1");
    workers.Exchange().AppendToQueue("10.0.0.2");
    EXPECT_TRUE(workers.StartOne());
    EXPECT_TRUE(workers.StartOne());
    EXPECT_FALSE(workers.StartOne()); // nothing left to take
    // Waiting until both echoes have entered proves that both addresses have left the queue and
    // that neither has produced a result yet.
    ASSERT_TRUE(WaitUntil([&] { return entered->load() == 2; }));
    EXPECT_EQ(workers.Running(), 2);
    EXPECT_EQ(workers.Exchange().QueueCount(), 0);
    EXPECT_EQ(workers.Exchange().ResultCount(), 0);

    // The second address is released first, so its result comes out first. This shows that results
    // follow finish order, not queue order.
    gates->at("10.0.0.2").Open();
    ASSERT_TRUE(WaitUntil([&] { return workers.Exchange().ResultCount() == 1; }));
    TakenResult r;
    ASSERT_TRUE(TakeResult(workers, &r));
    EXPECT_EQ(r.address, "10.0.0.2");
    EXPECT_EQ(r.ms, 42u);

    gates->at("10.0.0.1").Open();
    ASSERT_TRUE(WaitUntil([&] { return workers.Exchange().ResultCount() == 1; }));
    ASSERT_TRUE(TakeResult(workers, &r));
    EXPECT_EQ(r.address, "10.0.0.1");
    EXPECT_EQ(r.ms, 17u);
    EXPECT_FALSE(TakeResult(workers, &r));
    // Running() falls to 0 only after each worker has finished, so the round-trip checks below see
    // the final table.
    ASSERT_TRUE(WaitUntil([&] { return workers.Running() == 0; }));

    quint32 ms = 0;
    // A result that has already been taken stays in the round-trip table, while an address that
    // was never pinged reports false.
    EXPECT_TRUE(workers.Exchange().RoundTrip("10.0.0.1", &ms));
    EXPECT_EQ(ms, 17u);
    EXPECT_FALSE(workers.Exchange().RoundTrip("10.0.0.3", &ms));
}

TEST(MultiPingTest, FailedEchoesShowZeroAndUnmeasurableAddressesBringNothing) {
    struct Case {
        EchoStatus status;
        quint32 echoMs; // what the echo measured, cut down to whole milliseconds
        bool result;
        quint32 ms;
    };
    const Case cases[] = {
        {EchoStatus::Reply, 5, true, 5},
        // An answer within the millisecond is an answer, not the 0 of "none".
        {EchoStatus::Reply, 0, true, PingUnderOneMs},
        {EchoStatus::TimedOut, 0, true, 0},
        {EchoStatus::Unreachable, 0, true, 0},
        {EchoStatus::Failed, 0, true, 0},
        {EchoStatus::BadAddress, 0, false, 0},
        {EchoStatus::Unavailable, 0, false, 0},
    };
    // Each case gets a fresh pool with one address. The echo captures c by reference, and the
    // iteration waits until no worker runs before the next case replaces it.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        TPingWorkers workers([&c](const QByteArray&, int) { return Answer(c.status, c.echoMs); });
        workers.Exchange().AppendToQueue("10.9.8.7");
        ASSERT_TRUE(workers.StartOne());
        ASSERT_TRUE(WaitUntil([&] { return workers.Running() == 0; }));
        TakenResult r;
        // Reply, TimedOut, Unreachable and Failed each leave a result, and the failed ones carry 0
        // ms. BadAddress and Unavailable leave no result at all.
        EXPECT_EQ(TakeResult(workers, &r), c.result);
        if (c.result) {
            EXPECT_EQ(r.address, "10.9.8.7");
            EXPECT_EQ(r.ms, c.ms);
        }
    }
}

TEST(MultiPingTest, EachStartIsOneEchoAndAnEmptyQueueStartsNothing) {
    auto echoes = std::make_shared<std::atomic<int>>(0);
    TPingWorkers workers([echoes](const QByteArray&, int) {
        ++*echoes;
        return Answer(EchoStatus::Reply, 1);
    });
    // An empty queue makes StartOne return false and start no worker.
    EXPECT_FALSE(workers.StartOne());
    EXPECT_EQ(workers.Running(), 0);

    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        workers.Exchange().AppendToQueue(a);
    // One start runs exactly one echo for the oldest address and leaves the other two queued.
    ASSERT_TRUE(workers.StartOne());
    ASSERT_TRUE(WaitUntil([&] { return workers.Running() == 0; }));
    EXPECT_EQ(echoes->load(), 1);
    EXPECT_EQ(workers.Exchange().QueueCount(), 2);
    TakenResult r;
    ASSERT_TRUE(TakeResult(workers, &r));
    EXPECT_EQ(r.address, "10.0.0.1"); // first in, first out
}

TEST(MultiPingTest, AWorkerThatFailsIsLoggedOnTheCallingThreadAndTheAddressIsLost) {
    // Supplies the data folder whose ErrorLog.txt the test reads back.
    TempDataFolder data;
    auto calls = std::make_shared<std::atomic<int>>(0);
    TPingWorkers workers([calls](const QByteArray&, int) -> EchoResult {
        // Only the first call throws, so the second start below succeeds.
        if (++*calls == 1) throw std::runtime_error("no memory");
        return Answer(EchoStatus::Reply, 9);
    });
    workers.Exchange().AppendToQueue("10.0.0.1");
    workers.Exchange().AppendToQueue("10.0.0.2");
    ASSERT_TRUE(workers.StartOne());
    ASSERT_TRUE(WaitUntil([&] { return workers.Running() == 0; }));
    // The thrown echo leaves no result, and its address is not put back in the queue.
    EXPECT_EQ(workers.Exchange().ResultCount(), 0);
    // Nothing is written from the worker thread itself.
    EXPECT_TRUE(ReadFileBytes(data.File("ErrorLog.txt")).isEmpty());
    // The error captured on the worker thread reaches the log only when the calling thread asks
    // for it, as one tab-separated line ending in CRLF.
    workers.LogWorkerErrors();
    EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")),
              "Error in function:\tMultiPing/Execute\r\n");

    ASSERT_TRUE(workers.StartOne());
    ASSERT_TRUE(WaitUntil([&] { return workers.Exchange().ResultCount() == 1; }));
    TakenResult r;
    ASSERT_TRUE(TakeResult(workers, &r));
    EXPECT_EQ(r.address, "10.0.0.2");
    EXPECT_EQ(r.ms, 9u);
}

TEST(MultiPingTest, ShutdownWaitsForARunningEchoAndStartsNoMore) {
    auto entered = std::make_shared<std::atomic<int>>(0);
    TPingWorkers workers([entered](const QByteArray&, int) {
        ++*entered;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Answer(EchoStatus::Reply, 3);
    });
    workers.Exchange().AppendToQueue("10.0.0.1");
    ASSERT_TRUE(workers.StartOne());
    ASSERT_TRUE(WaitUntil([&] { return entered->load() == 1; }));

    // The 5000 ms bound outlasts the 300 ms echo, so Shutdown returns true after the echo
    // finishes, and that echo's result is kept.
    EXPECT_TRUE(workers.Shutdown(5000));
    EXPECT_EQ(workers.Running(), 0);
    EXPECT_EQ(workers.Exchange().ResultCount(), 1);
    EXPECT_TRUE(workers.ShuttingDown());

    workers.Exchange().AppendToQueue("10.0.0.2");
    // After shutdown, StartOne refuses to start anything and leaves the queue as it was, so the
    // echo count stays at 1.
    EXPECT_FALSE(workers.StartOne());
    EXPECT_EQ(workers.Exchange().QueueCount(), 1);
    EXPECT_EQ(entered->load(), 1);
}

TEST(MultiPingTest, AWorkerOutlivingItsOwnerTouchesOnlyItsShareOfTheExchange) {
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto workers = std::make_unique<TPingWorkers>([gate, entered](const QByteArray&, int) {
        ++*entered;
        gate->Wait();
        return Answer(EchoStatus::Reply, 8);
    });
    // This shared pointer lets the test reach the exchange after the pool object itself is
    // destroyed.
    std::shared_ptr<TPingExchange> exchange = workers->SharedExchange();
    exchange->AppendToQueue("10.0.0.1");
    ASSERT_TRUE(workers->StartOne());
    ASSERT_TRUE(WaitUntil([&] { return entered->load() == 1; }));

    // The gate holds the echo, so a 50 ms shutdown gives up and returns false.
    EXPECT_FALSE(workers->Shutdown(50)); // the echo is still out
    workers.reset();                     // the owner goes; the worker keeps running
    EXPECT_EQ(exchange->Running(), 1);

    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return exchange->Running() == 0; }));
    // Its thread has let go of everything it held.
    ASSERT_TRUE(WaitUntil([&] { return exchange.use_count() == 1; }));
    EXPECT_EQ(exchange->ResultCount(), 1);
}

TEST(MultiPingTest, ManyWorkersAndTheGuiSideShareTheListsSafely) {
    TPingWorkers workers([](const QByteArray& address, int) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (address.size() % 5)));
        // The reported round trip equals the address length, so each result can be checked against
        // its own address.
        return Answer(EchoStatus::Reply, quint32(address.size()));
    });
    QSet<QByteArray> sent;
    QSet<QByteArray> received;
    int next = 0;
    // The GUI side keeps queueing, starting and taking while workers append.
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (next < 200) {
                const QByteArray a = "10.0." + QByteArray::number(next / 250) + "." +
                                     QByteArray::number(next % 250 + 1);
                workers.Exchange().AppendToQueue(a);
                sent.insert(a);
                ++next;
            }
            // StartOne is called on every poll, even when the queue is empty, and its false return
            // is simply ignored.
            workers.StartOne();
            TakenResult r;
            while (TakeResult(workers, &r)) {
                // Taking the same address twice would mean one result was handed out twice.
                EXPECT_FALSE(received.contains(r.address)) << r.address.constData();
                EXPECT_EQ(r.ms, quint32(r.address.size()));
                received.insert(r.address);
            }
            return received.size() == 200;
        },
        20000));
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(workers.Shutdown(5000));
}

TEST(MultiPingTest, ARealEchoToLoopbackComesBack) {
    // A probe echo to loopback decides whether real echoes can be sent from here at all.
    if (IcmpEcho("127.0.0.1", 1000).Status == EchoStatus::Unavailable)
        GTEST_SKIP() << "no ICMP echo possible here (not root, no CAP_NET_RAW, and the ping "
                        "group range excludes this group)";
    // No fake echo is supplied, so this pool's echo must really reach loopback for a result to
    // appear.
    TPingWorkers workers;
    workers.Exchange().AppendToQueue("127.0.0.1");
    ASSERT_TRUE(workers.StartOne());
    // The wait is allowed up to 6000 ms, which is longer than the pool's 4000 ms echo timeout.
    ASSERT_TRUE(WaitUntil([&] { return workers.Exchange().ResultCount() == 1; }, 6000));
    TakenResult r;
    ASSERT_TRUE(TakeResult(workers, &r));
    EXPECT_EQ(r.address, "127.0.0.1");
    // Loopback answers within the millisecond, which still counts as an answer.
    EXPECT_NE(r.ms, 0u);
    EXPECT_LT(PingMs(r.ms), 4000u);
    quint32 ms = 99999;
    EXPECT_TRUE(workers.Exchange().RoundTrip("127.0.0.1", &ms));
    // The round-trip table reports the same value as the result that was taken.
    EXPECT_EQ(ms, r.ms);
}
