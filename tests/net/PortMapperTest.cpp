// The port mapper's rules, with routers played by fakes: which protocol wins, what each port's
// line says, renewal, a router that forgets or moves, and removal when turned off or at exit.
#include "net/PortMapper.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

using namespace PortMap;

namespace {

// What a fake router holds and has been asked; shared with the test, which keeps it.
struct Router {
    bool Answers = true;    // Discover succeeds
    bool Refuses = false;   // Map fails
    int UdpExternal = 3593; // the port it gives for UDP 3593
    int Discovers = 0;
    int Maps = 0;
    std::map<std::pair<Protocol, quint16>, quint16> Table; // (proto, external) -> local
    QList<QPair<Protocol, quint16>> Unmapped;
    // Set: from the third Map on (a renewal), Map tells Busy and waits for Gate.
    QSemaphore* Busy = nullptr;
    QSemaphore* Gate = nullptr;
};

class FakeBackend : public Backend {
public:
    FakeBackend(QString method, Router* router) : m_method(std::move(method)), m_router(router) {}
    QString Method() const override { return m_method; }
    bool Discover(QString* error) override {
        ++m_router->Discovers;
        if (!m_router->Answers) *error = QStringLiteral("silent");
        return m_router->Answers;
    }
    MapResult Map(Protocol protocol, quint16 localPort, quint16 externalPort, int) override {
        if (++m_router->Maps > 2 && m_router->Gate) {
            m_router->Busy->release();
            m_router->Gate->acquire();
        }
        MapResult r;
        if (m_router->Refuses || !m_router->Answers) {
            r.Error = QStringLiteral("refused");
            return r;
        }
        r.Ok = true;
        r.ExternalAddress = QStringLiteral("203.0.113.9");
        r.ExternalPort = protocol == Protocol::Udp ? quint16(m_router->UdpExternal) : externalPort;
        m_router->Table[{protocol, r.ExternalPort}] = localPort;
        return r;
    }
    bool Unmap(Protocol protocol, quint16, quint16 externalPort) override {
        m_router->Unmapped.append({protocol, externalPort});
        return m_router->Table.erase({protocol, externalPort}) == 1;
    }

private:
    QString m_method;
    Router* m_router;
};

std::vector<std::unique_ptr<Backend>> Backends(Router* natpmp, Router* upnp) {
    std::vector<std::unique_ptr<Backend>> list;
    list.push_back(std::make_unique<FakeBackend>("natpmp", natpmp));
    list.push_back(std::make_unique<FakeBackend>("upnp", upnp));
    return list;
}

// The last line announced for each protocol.
std::map<Protocol, Mapping> Latest(const QSignalSpy& spy) {
    std::map<Protocol, Mapping> out;
    for (const QList<QVariant>& args : spy) {
        const Mapping m = args.at(0).value<Mapping>();
        out[m.Proto] = m;
    }
    return out;
}

} // namespace

TEST(PortMapper, TheFirstRouterThatAnswersMapsBothPortsAndItsProtocolIsNamed) {
    struct Case {
        const char* name;
        bool natpmpAnswers;
        bool upnpAnswers;
        const char* method; // of both lines
        bool mapped;
    } cases[] = {
        {"both answer: NAT-PMP first", true, true, "natpmp", true},
        {"NAT-PMP silent: UPnP", false, true, "upnp", true},
        {"NAT-PMP only", true, false, "natpmp", true},
        {"neither", false, false, "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Router natpmp, upnp;
        natpmp.Answers = c.natpmpAnswers;
        upnp.Answers = c.upnpAnswers;
        Worker worker(Backends(&natpmp, &upnp));
        QSignalSpy spy(&worker, &Worker::MappingChanged);
        worker.SetPorts(8783, 3593);
        const auto latest = Latest(spy);
        ASSERT_EQ(latest.size(), 2u);
        for (const auto& [proto, m] : latest) {
            EXPECT_EQ(m.Method, c.method);
            EXPECT_EQ(m.Mapped(), c.mapped);
            if (c.mapped) {
                EXPECT_EQ(m.ExternalAddress, "203.0.113.9");
                EXPECT_EQ(m.ExternalPort, proto == Protocol::Tcp ? 8783 : 3593);
            } else {
                EXPECT_TRUE(m.Text.contains("no router answered")) << m.Text.toStdString();
            }
        }
        // The second protocol is not asked once the first answered.
        if (c.natpmpAnswers) EXPECT_EQ(upnp.Discovers, 0);
    }
}

TEST(PortMapper, UdpGivenAnotherPortSaysSearchesWillNotReachThisClient) {
    Router natpmp, upnp;
    natpmp.UdpExternal = 3594; // another computer behind the router holds 3593
    Worker worker(Backends(&natpmp, &upnp));
    QSignalSpy spy(&worker, &Worker::MappingChanged);
    worker.SetPorts(8783, 3593);
    const Mapping udp = Latest(spy)[Protocol::Udp];
    EXPECT_EQ(udp.ExternalPort, 3594);
    EXPECT_TRUE(udp.Text.contains("3594")) << udp.Text.toStdString();
    EXPECT_TRUE(udp.Text.contains("searches will not reach")) << udp.Text.toStdString();
    EXPECT_EQ(Latest(spy)[Protocol::Tcp].Text, "open on the router");
}

TEST(PortMapper, EachCheckRenewsAndARouterThatForgotIsMappedAgainWithoutANewLine) {
    Router natpmp, upnp;
    Worker worker(Backends(&natpmp, &upnp));
    worker.SetLeaseSeconds(2); // a check every second
    EXPECT_EQ(worker.CheckIntervalMs(), 1000);
    QSignalSpy spy(&worker, &Worker::MappingChanged);
    worker.SetPorts(8783, 3593);
    ASSERT_EQ(spy.count(), 2);
    natpmp.Table.clear(); // a restart: the router's table is empty
    const int before = natpmp.Maps;
    // The scheduled check comes by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return natpmp.Table.size() == 2; }, 5000));
    EXPECT_GE(natpmp.Maps, before + 2);
    EXPECT_EQ(spy.count(), 2) << "an unchanged mapping is not announced again";
}

TEST(PortMapper, ARouterThatStopsAnsweringIsLeftForOneThatDoes) {
    Router natpmp, upnp;
    Worker worker(Backends(&natpmp, &upnp));
    QSignalSpy spy(&worker, &Worker::MappingChanged);
    worker.SetPorts(8783, 3593);
    ASSERT_EQ(Latest(spy)[Protocol::Tcp].Method, "natpmp");
    natpmp.Answers = false; // NAT-PMP turned off on the router
    worker.Check();
    EXPECT_EQ(Latest(spy)[Protocol::Tcp].Method, "upnp");
    EXPECT_EQ(Latest(spy)[Protocol::Udp].Method, "upnp");
    EXPECT_EQ(upnp.Table.size(), 2u);

    upnp.Refuses = true;
    worker.Check();
    const Mapping tcp = Latest(spy)[Protocol::Tcp];
    EXPECT_EQ(tcp.Method, "failed");
    EXPECT_FALSE(tcp.Mapped());
    EXPECT_TRUE(tcp.Text.contains("refused")) << tcp.Text.toStdString();
}

TEST(PortMapper, TurnedOffOrShutDownTheMappingsAreRemovedFromTheRouter) {
    for (const bool viaShutdown : {false, true}) {
        SCOPED_TRACE(viaShutdown ? "shutdown" : "turned off");
        Router natpmp, upnp;
        Worker worker(Backends(&natpmp, &upnp));
        QSignalSpy spy(&worker, &Worker::MappingChanged);
        worker.SetPorts(8783, 3593);
        ASSERT_EQ(natpmp.Table.size(), 2u);
        if (viaShutdown) {
            worker.Shutdown();
            // Nothing is mapped again after the end.
            worker.Check();
            worker.SetPorts(9000, 3593);
        } else {
            worker.SetEnabled(false);
            const auto latest = Latest(spy);
            EXPECT_EQ(latest.at(Protocol::Tcp).Text, "port mapping is off");
            EXPECT_EQ(latest.at(Protocol::Tcp).Method, "none");
            EXPECT_FALSE(latest.at(Protocol::Udp).Mapped());
        }
        EXPECT_TRUE(natpmp.Table.empty());
        EXPECT_EQ(natpmp.Unmapped.size(), 2);
    }
}

// The program ends while the worker is busy renewing (with a short lease it often is): the
// end waits its turn behind the renewal, and the mappings still leave the router.
TEST(PortMapper, AnExitDuringARenewalStillRemovesTheMappings) {
    Router natpmp, upnp;
    QSemaphore busy, gate;
    natpmp.Busy = &busy;
    natpmp.Gate = &gate;
    PortMapper mapper(Backends(&natpmp, &upnp));
    QSignalSpy spy(&mapper, &PortMapper::MappingChanged);
    mapper.SetLeaseSeconds(1);
    mapper.SetPorts(8783, 3593);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() >= 2; }, 5000));
    // The renewal half a lease later is held inside the router's answer.
    ASSERT_TRUE(busy.tryAcquire(1, 5000));
    std::thread answer([&] {
        QThread::msleep(200);
        gate.release(100);
    });
    mapper.Shutdown(3000);
    answer.join();
    EXPECT_TRUE(natpmp.Table.empty());
    EXPECT_EQ(natpmp.Unmapped.size(), 2);
}

TEST(PortMapper, ANewUploadPortReplacesTheOldMapping) {
    Router natpmp, upnp;
    Worker worker(Backends(&natpmp, &upnp));
    QSignalSpy spy(&worker, &Worker::MappingChanged);
    worker.SetPorts(8783, 3593);
    worker.SetPorts(9100, 3593);
    EXPECT_EQ(natpmp.Table.count({Protocol::Tcp, 8783}), 0u);
    EXPECT_EQ(natpmp.Table.count({Protocol::Tcp, 9100}), 1u);
    EXPECT_EQ(natpmp.Table.count({Protocol::Udp, 3593}), 1u);
    EXPECT_EQ(Latest(spy)[Protocol::Tcp].ExternalPort, 9100);
}

TEST(PortMapper, TheOwnerHearsOnItsThreadAndAnnouncesTheExternalTcpPort) {
    auto* router = new Router;
    router->UdpExternal = 3593;
    std::unique_ptr<Router> keep(router);
    Router upnp;
    PortMapper mapper(Backends(router, &upnp));
    QSignalSpy spy(&mapper, &PortMapper::MappingChanged);
    mapper.SetPorts(8783, 3593);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 2; }, 5000));
    EXPECT_EQ(mapper.AnnouncedTcpPort(), 8783);
    EXPECT_EQ(mapper.Tcp().Method, "natpmp");
    mapper.Shutdown();
    EXPECT_TRUE(router->Table.empty()) << "the mappings are gone once Shutdown returns";
}
