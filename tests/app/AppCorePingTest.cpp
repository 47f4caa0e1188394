#include "app/AppCore.h"

#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "search/SearchResults.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QMap>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// A door a fake echo waits at until the test opens it (or a bound passes).
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The echoes a fake answers: a time per address, optionally held at a gate; every call counted.
struct FakeEcho {
    std::mutex lock;
    std::map<QByteArray, quint32> times;
    std::map<QByteArray, std::shared_ptr<Gate>> gates;
    QList<QByteArray> calls;
    std::atomic<int> finished{0};

    TEchoFunction Function() {
        return [this](const QByteArray& address, int) {
            std::shared_ptr<Gate> gate;
            {
                std::lock_guard<std::mutex> l(lock);
                calls.append(address);
                if (gates.count(address)) gate = gates[address];
            }
            if (gate) gate->Wait();
            std::lock_guard<std::mutex> l(lock);
            ++finished;
            EchoResult r;
            r.Status = times.count(address) ? EchoStatus::Reply : EchoStatus::TimedOut;
            r.RoundTripMs = times.count(address) ? times[address] : 0;
            return r;
        };
    }
    // The addresses asked, sorted (workers may begin in any order).
    QList<QByteArray> Calls() {
        std::lock_guard<std::mutex> l(lock);
        QList<QByteArray> sorted = calls;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

// A core that was never started (its timers stand still: the test ticks them), with a directory
// of users, their favourites and search rows, and the ping events it emits.
class PingCore : public ::testing::Test {
protected:
    void SetUp() override {
        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        core->Settings().WriteBool("Options", "AllowPing", true);
        core->Ping().SetEchoFunction(echo.Function());
        QObject::connect(&core->Ping(), &PingService::Shown, core.get(),
                         [this](const QByteArray& nick, quint32 ms) {
                             events << QString("%1=%2").arg(QString::fromLatin1(nick)).arg(ms);
                         });
    }
    void AddUsers(const QList<QByteArray>& lines) {
        for (const QByteArray& l : lines)
            ASSERT_TRUE(core->Directory().OnlineUsers().AddUser(l));
        core->Directory().UpdateOnlineUsers();
    }
    void AddFavorite(const QByteArray& nick) {
        core->Directory().AddUserToFavorites(nick);
        core->Directory().UpdateFavorites();
    }
    void AddResult(const QByteArray& nick) {
        TSearchResults& results = core->Search().SearchResults();
        results.SetOnlineUsers(&core->Directory().OnlineUsers());
        results.AddSearchResult(nick + "\r\\Mp3\\" + nick + ".mp3\t1000\t128\t44100\tStereo\r");
    }
    // Ping cells by caption (users online / favourites) or by user column (results).
    static QMap<QString, QString> PingCells(const TUserListModel& m) {
        QMap<QString, QString> cells;
        for (int row = 0; row < m.rowCount(); ++row)
            cells.insert(m.Caption(row), m.Cell(row, TUserListModel::ColumnCount - 1));
        return cells;
    }
    static QMap<QString, QString> PingCells(const TResultListModel& m) {
        QMap<QString, QString> cells;
        for (int row = 0; row < m.Count(); ++row)
            cells.insert(m.Cell(row, TResultListModel::User), m.Cell(row, TResultListModel::Ping));
        return cells;
    }
    // Ticks Timer3 until the condition holds (each tick spins the event loop a little).
    bool TickUntil(const std::function<bool()>& cond) {
        return WaitUntil([&] {
            core->Ping().PingTick();
            return cond();
        });
    }
    TPingExchange& Exchange() { return core->Ping().Exchange(); }

    TempDataFolder data;
    FakeEcho echo;
    std::unique_ptr<AppCore> core;
    QStringList events;
};

} // namespace

TEST_F(PingCore, AllowPingFalseQueuesAndSendsNothingUntilSwitchedOn) {
    AddUsers({"#ann##10.0.0.1#1#1#6001#7", "#bob##10.0.0.2#1#1#6002#7"});
    echo.times["10.0.0.1"] = 20;
    echo.times["10.0.0.2"] = 30;
    core->Settings().WriteBool("Options", "AllowPing", false);
    // An address already waiting is not sent either.
    Exchange().AppendToQueue("10.0.0.9");
    for (int i = 0; i < 5; ++i) {
        core->Ping().QueuePings();
        core->Ping().PingTick();
    }
    EXPECT_EQ(Exchange().QueueCount(), 1);
    EXPECT_EQ(core->Ping().Exchange().Running(), 0);
    EXPECT_TRUE(echo.Calls().isEmpty());
    EXPECT_TRUE(core->Directory().OnlineUsers().FindByNick("ann")->PingPending);

    // Switched on, the users not measured yet are queued after all and shown.
    core->Settings().WriteBool("Options", "AllowPing", true);
    core->Ping().QueuePings();
    EXPECT_EQ(Exchange().QueueCount(), 3);
    ASSERT_TRUE(TickUntil([&] { return events.size() == 2; }));
    events.sort();
    EXPECT_EQ(events, QStringList({"ann=20", "bob=30"}));
    EXPECT_EQ(PingCells(core->Directory().OnlineUsersModel()),
              (QMap<QString, QString>{{"ann", "20"}, {"bob", "30"}}));
    // Each user is pinged once per appearance.
    core->Ping().QueuePings();
    EXPECT_EQ(Exchange().QueueCount(), 0);
}

TEST_F(PingCore, UsersBehindOneAddressAllGetTheTimeOfOneEcho) {
    AddUsers({"#ann##10.0.0.1#1#1#6001#7", "#bob##10.0.0.1#1#1#6002#7",
              "#carl##10.0.0.2#1#1#6003#7", "#dora##10.0.0.3#1#1#6004#7"});
    AddFavorite("bob");
    AddFavorite("carl");
    AddResult("ann");
    AddResult("bob");
    AddResult("carl");
    echo.times["10.0.0.1"] = 42;
    echo.times["10.0.0.2"] = 7;
    // 10.0.0.3 does not answer: its cells stay empty and it is not asked again.

    core->Ping().QueuePings();
    ASSERT_TRUE(TickUntil([&] {
        return Exchange().QueueCount() == 0 && Exchange().Running() == 0 &&
               Exchange().ResultCount() == 0;
    }));
    EXPECT_EQ(echo.Calls(), (QList<QByteArray>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    events.sort();
    EXPECT_EQ(events, QStringList({"ann=42", "bob=42", "carl=7"}));
    EXPECT_EQ(core->Directory().OnlineUsers().FindByNick("bob")->Ping, 42u);
    EXPECT_EQ(PingCells(core->Directory().OnlineUsersModel()),
              (QMap<QString, QString>{{"ann", "42"}, {"bob", "42"}, {"carl", "7"}, {"dora", ""}}));
    EXPECT_EQ(PingCells(core->Directory().FavoritesModel()),
              (QMap<QString, QString>{{"bob", "42"}, {"carl", "7"}}));
    EXPECT_EQ(PingCells(core->Search().SearchResults().ListView()),
              (QMap<QString, QString>{{"ann", "42"}, {"bob", "42"}, {"carl", "7"}}));
    core->Ping().QueuePings();
    EXPECT_EQ(Exchange().QueueCount(), 0);
}

TEST_F(PingCore, OneResultPerTickAndAUserWhoLeftIsSkipped) {
    AddUsers({"#ann##10.0.0.1#1#1#6001#7", "#bob##10.0.0.2#1#1#6002#7"});
    for (const QByteArray& a : {QByteArray("10.0.0.1"), QByteArray("10.0.0.2")})
        echo.gates[a] = std::make_shared<Gate>();
    echo.times["10.0.0.1"] = 11;
    echo.times["10.0.0.2"] = 22;
    core->Ping().QueuePings();
    // One echo starts per tick.
    core->Ping().PingTick();
    EXPECT_EQ(Exchange().QueueCount(), 1);
    core->Ping().PingTick();
    EXPECT_EQ(Exchange().QueueCount(), 0);
    // Ann's answer comes first, then bob's.
    echo.gates["10.0.0.1"]->Open();
    ASSERT_TRUE(WaitUntil([&] { return Exchange().ResultCount() == 1; }));
    echo.gates["10.0.0.2"]->Open();
    ASSERT_TRUE(WaitUntil([&] { return Exchange().ResultCount() == 2; }));

    // Ann leaves before her result is shown: it is dropped and her old row stays empty.
    const TOnlineUserPtr ann = core->Directory().OnlineUsers().FindByNick("ann");
    ASSERT_TRUE(core->Directory().OnlineUsers().ApplyChange(">#ann#x"));
    core->Ping().PingTick();
    EXPECT_EQ(Exchange().ResultCount(), 1);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(ann->Ping, 0u);
    EXPECT_EQ(PingCells(core->Directory().OnlineUsersModel()).value("ann"), "");
    // The next result still appears, on the next tick.
    core->Ping().PingTick();
    EXPECT_EQ(events, QStringList({"bob=22"}));
    EXPECT_EQ(PingCells(core->Directory().OnlineUsersModel()).value("bob"), "22");
}

TEST_F(PingCore, ExitStartsNoEchoAndWaitsForTheRunningOne) {
    AddUsers({"#ann##10.0.0.1#1#1#6001#7", "#bob##10.0.0.2#1#1#6002#7"});
    auto gate = std::make_shared<Gate>();
    echo.gates["10.0.0.1"] = gate;
    core->Ping().QueuePings();
    core->Ping().PingTick();
    ASSERT_TRUE(WaitUntil([&] { return echo.Calls().size() == 1; }));
    core->Exit();
    core->Ping().PingTick();
    EXPECT_EQ(Exchange().QueueCount(), 1);

    // The running echo answers while the core is being freed; freeing waits for it.
    std::thread opener([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate->Open();
    });
    core.reset();
    EXPECT_EQ(echo.finished.load(), 1);
    opener.join();
    EXPECT_EQ(echo.Calls(), QList<QByteArray>{"10.0.0.1"});
}

TEST(PingRealEcho, EchoTo127001IsShown) {
    if (geteuid() != 0) GTEST_SKIP() << "a real echo needs root";
    TempDataFolder data;
    AppCore core;
    core.Settings().WriteBool("Options", "AllowPing", true);
    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("#self##127.0.0.1#1#1#6001#7"));
    core.Directory().UpdateOnlineUsers();
    core.Ping().QueuePings();
    core.Ping().PingTick();
    // On loopback the echo may come back before that tick looks for results, and then that tick
    // shows it: wait for the measurement, not for a result still waiting to be shown.
    quint32 measured = 99999;
    ASSERT_TRUE(
        WaitUntil([&] { return core.Ping().Exchange().RoundTrip("127.0.0.1", &measured); }, 6000));
    // Loopback answers within the millisecond, which is an answer all the same.
    EXPECT_NE(measured, 0u);
    EXPECT_LT(PingMs(measured), quint32(EchoTimeoutMs));
    core.Ping().PingTick();
    EXPECT_EQ(core.Ping().Exchange().ResultCount(), 0);
    EXPECT_EQ(core.Directory().OnlineUsers().FindByNick("self")->Ping, measured);
    EXPECT_EQ(core.Directory().OnlineUsersModel().Cell(0, TUserListModel::ColumnCount - 1),
              measured == PingUnderOneMs ? QString("<1") : QString::number(measured));
}
