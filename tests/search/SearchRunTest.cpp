/*
 * Tests TSearchRun, which follows the peer sender (TClientsReport) and the web search and emits
 * Finished once when both are done. The fixture swaps the network transmit for a counter, so no
 * datagram is sent. Each search calls run.Begin() and then SearchClients.
 */
#include "search/SearchRun.h"

#include "common/TestUtil.h"
#include "search/ClientsReport.h"
#include "search/SearchResults.h"
#include "search/WebSearch.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class SearchRunTest : public ::testing::Test {
protected:
    // The own name lets the sender leave this user out, so a list holding only "me" gives no
    // requests. The run is given both sender and web because either can keep it running.
    void SetUp() override {
        sender.SetOwnName("me");
        sender.SetResults(&results);
        sender.SetTransmitFunction([this](const QString&, const QByteArray&) { ++requests; });
        run.SetSender(&sender);
        run.SetWebSearch(&web);
    }
    // The Search button: a new run, then its parts.
    void Search(const QList<TSearchTarget>& users) {
        run.Begin();
        ASSERT_TRUE(sender.SearchClients(users, "q", 0, 0, 0));
    }
    static QList<TSearchTarget> Users(int count) {
        QList<TSearchTarget> users;
        for (int i = 0; i < count; ++i)
            users.append({"user" + QByteArray::number(i), "127.0.0.1", 6});
        return users;
    }

    TempDataFolder data;
    TSearchResults results;
    TClientsReport sender;
    // The web search writes into the same results as the peers. Its temp file lies inside the
    // test's data folder.
    TWebSearch web{&results, data.File("temp")};
    TSearchRun run{results};
    // Made with the fixture, so it records every Finished of the whole test.
    QSignalSpy finished{&run, &TSearchRun::Finished};
    int requests = 0;
};

TEST_F(SearchRunTest, TheLastBatchGetsAnIntervalForItsAnswersBeforeTheEnd) {
    // Each transmit adds a row 30 ms later, well inside the 300 ms interval. Spinning 700 ms
    // afterwards, more than two intervals, shows that the run ends only once.
    sender.SetBatchInterval(300);
    // Every peer asked answers a little later with one hit.
    sender.SetTransmitFunction([this](const QString&, const QByteArray&) {
        ++requests;
        QTimer::singleShot(30, &results, [this] { results.ListView().AddRow({"hit.mp3"}); });
    });
    Search(Users(3));
    EXPECT_TRUE(run.Running());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(finished.takeFirst().value(0).toInt(), 3);
    EXPECT_FALSE(run.Running());
    SpinFor(700);
    EXPECT_TRUE(finished.isEmpty()) << "ended twice";
}

TEST_F(SearchRunTest, NobodyToAskEndsWithoutWaitingForABatchInterval) {
    // If the run waited out this 60-second interval, WaitUntil would time out. So each case
    // finishing proves the run did not wait.
    sender.SetBatchInterval(60000);
    const QList<QList<TSearchTarget>> cases = {
        {},                                                 // nobody online
        {{"me", "127.0.0.1", 9}},                           // only this user
        {{"slow", "127.0.0.1", 0}, {"me", "127.0.0.1", 9}}, // below the line-speed minimum
    };
    for (const auto& users : cases) {
        run.Begin();
        // The last argument, 3, is the line-speed minimum that leaves out "slow", whose value is
        // 0.
        ASSERT_TRUE(sender.SearchClients(users, "q", 0, 0, 3));
        ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); })) << users.size();
        EXPECT_EQ(finished.takeFirst().value(0).toInt(), 0);
    }
    EXPECT_EQ(requests, 0);
}

TEST_F(SearchRunTest, StopEndsItOnceAndANewSearchReplacesTheRunningOne) {
    sender.SetBatchInterval(200);
    Search(Users(1));
    Search(Users(2)); // Enter while a search runs: the first one ends without a word
    ASSERT_TRUE(finished.wait(5000));
    SpinFor(500);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(requests, 2); // the users of the second search only

    finished.clear();
    Search(Users(2));
    // run.Stop() emits Finished before returning, since it is checked without waiting. The second
    // Stop and 500 ms of spinning add no other.
    sender.StopSearch();
    run.Stop();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(run.Running());
    run.Stop();
    SpinFor(500);
    EXPECT_EQ(finished.size(), 1);
}

TEST_F(SearchRunTest, TheWebReadersKeepTheSearchRunningUntilTheirLastRequestEnds) {
    // An engine that reads the request and answers only when told.
    QTcpServer engine;
    ASSERT_TRUE(engine.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    // The engine keeps every connection and never answers until the test writes to it.
    QObject::connect(&engine, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = engine.nextPendingConnection())
            held << s;
    });
    bool webRunningAtTheEnd = true;
    // Records web.Running() at the moment of Finished, to show that the web was idle before the
    // run ended.
    QObject::connect(&run, &TSearchRun::Finished, [&] { webRunningAtTheEnd = web.Running(); });

    Search({});
    ASSERT_TRUE(
        web.SearchEngine(TWebSearch::Mp3BotEngine,
                         "http://127.0.0.1:" + QByteArray::number(engine.serverPort()) + "/page"));
    // Once the fan-out has ended, only the open web request can keep the run alive.
    ASSERT_TRUE(WaitUntil([&] { return !held.isEmpty() && sender.FanOutEnded(); }));
    SpinFor(200);
    EXPECT_TRUE(finished.isEmpty()) << "ended while a page was still being read";
    EXPECT_TRUE(run.Running());

    for (QTcpSocket* s : held) {
        // A 404 followed by a close ends each web request with no results.
        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        s->disconnectFromHost();
    }
    ASSERT_TRUE(WaitUntil([&] { return !finished.isEmpty(); }, 10000));
    EXPECT_FALSE(webRunningAtTheEnd);
    EXPECT_EQ(finished.size(), 1);
}

} // namespace
