// The web remote against strangers who hold connections open and guess passwords: clients on
// loopback addresses of their own (127.0.0.2, 127.0.1.5, ...) against a remote whose time limits
// are set short, so that each case runs in seconds.
#include "web/WebRemote.h"

#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/TestUtil.h"
#include "headless/Console.h"
#include "headless/ConsoleUserInterface.h"
#include "net/AddressKeys.h"
#include "web/WebPassword.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QByteArray kPassword = "pw-for-tests";

struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
};

// One client connection from a loopback address of its own, kept alive between requests.
class Client {
public:
    Client(quint16 port, const QString& from) {
        socket.bind(QHostAddress(from), 0);
        socket.connectToHost(QHostAddress("127.0.0.1"), port);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
    }
    bool Open() const { return socket.state() == QAbstractSocket::ConnectedState; }
    bool Closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    // Takes the first whole answer received, if there is one.
    bool TakeAnswer(Answer* answer) {
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0) return false;
        Answer a;
        a.head = in.left(end);
        a.status = a.head.mid(9, 3).toInt();
        const qsizetype length = a.Header("Content-Length").toLongLong();
        if (in.size() < end + 4 + length) return false;
        a.body = in.mid(end + 4, length);
        in.remove(0, end + 4 + length);
        *answer = a;
        return true;
    }
    // Sends a request and waits for its answer; status 0 when none came.
    Answer Ask(const QByteArray& request) {
        socket.write(request);
        Answer a;
        WaitForAnswer(&a, 10000);
        return a;
    }
    // Waits for the next whole answer; false when none came in time or the connection closed.
    bool WaitForAnswer(Answer* answer, int timeoutMs) {
        bool taken = false;
        WaitUntil([&] { return (taken = taken || TakeAnswer(answer)) || Closed(); }, timeoutMs);
        return taken;
    }
    QTcpSocket socket;
    QByteArray in;
};

struct Session {
    QByteArray cookie; // "quaver_session=..."
    QByteArray csrf;
};

class GuardRun {
public:
    explicit GuardRun(const std::function<void(WebRemoteOptions&)>& tune = {}) {
        data.Write("Quaver.dat",
                   EncryptedLines({"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"}));
        data.Write("Language/English.txt", "15.OK\r\n");
        data.Write("web/index.html", "<!doctype html><title>Quaver</title>");
        TIniFile ini(data.File("Quaver.ini"));
        ini.WriteString("Options", "SaveDir", data.Path());
        WebPassword::Store(ini, QString::fromLatin1(kPassword), 1000);

        core = std::make_unique<AppCore>();
        NeverAskToTellAFriend(*core);
        core->SetBindOption(ProcessLoopbackAddress());
        console = std::make_unique<TConsole>(*core, [](const QByteArray&) {});
        WebConsoleLink link;
        link.Run = [this](const QStringList& fields, const WebConsoleLink::Writer& answer) {
            console->HandleLine(TConsole::JoinFields(fields), answer);
        };
        link.Split = &TConsole::SplitFields;
        link.SaveFolder = [this] { return console->Ui().SaveFolder(); };
        WebRemoteOptions options;
        options.SettingsFile = data.File("Quaver.ini");
        options.WebDir = data.Path() + "web";
        if (tune) tune(options);
        remote = std::make_unique<WebRemote>(std::move(link), options);
        QString error;
        started = remote->Start(&error);
        core->Create();
        core->StopTimers();
        core->Start();
        WaitForScans(*core);
    }

    quint16 Port() const { return remote->Port(); }
    QByteArray Host() const { return "127.0.0.1:" + QByteArray::number(Port()); }

    QByteArray Request(const QByteArray& method, const QByteArray& path,
                       const QByteArray& body = {},
                       const QList<QPair<QByteArray, QByteArray>>& headers = {}) const {
        QByteArray r = method + ' ' + path + " HTTP/1.1\r\nHost: " + Host() +
                       "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const auto& [k, v] : headers)
            r += k + ": " + v + "\r\n";
        return r + "\r\n" + body;
    }
    QByteArray StatusCall(const Session& s) const {
        return Request("POST", "/api/status", "{}",
                       {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}});
    }
    static QByteArray LoginBody(const QByteArray& password) {
        return "{\"password\":\"" + password + "\"}";
    }

    // Logs in from an address; empty when that failed.
    Session Login(const QString& from, const QByteArray& cookie = {}) {
        Client c(Port(), from);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!cookie.isEmpty()) headers.append({"Cookie", cookie});
        const Answer a = c.Ask(Request("POST", "/api/login", LoginBody(kPassword), headers));
        Session s;
        if (a.status != 200) return s;
        const QByteArray set = a.Header("Set-Cookie");
        s.cookie = set.left(set.indexOf(';'));
        s.csrf = QJsonDocument::fromJson(a.body).object().value("csrf").toString().toLatin1();
        return s;
    }

    TempDataFolder data;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<TConsole> console;
    std::unique_ptr<WebRemote> remote;
    bool started = false;
};

// Opens count connections from each address, each sending one byte of a request head and then
// nothing, as a slow client would; returns once the remote has taken or refused all of them.
std::vector<std::unique_ptr<Client>> HoldSlowConnections(const GuardRun& run,
                                                         const QStringList& from, int count) {
    std::vector<std::unique_ptr<Client>> held;
    for (const QString& address : from) {
        for (int i = 0; i < count; ++i) {
            held.push_back(std::make_unique<Client>(run.Port(), address));
            Client* c = held.back().get();
            QObject::connect(&c->socket, &QTcpSocket::connected, [c] { c->socket.write("G"); });
            // Each is taken or refused before the next arrives, as a slow attacker's would be.
            WaitUntil([c] { return c->Open() || c->Closed(); }, 5000);
        }
    }
    SpinFor(300);
    return held;
}

int OpenFrom(const std::vector<std::unique_ptr<Client>>& clients, const QString& address) {
    int open = 0;
    for (const auto& c : clients)
        if (c->Open() && c->socket.localAddress() == QHostAddress(address)) ++open;
    return open;
}

} // namespace

TEST(WebGuard, NetworkKeysAreTheSlash24AndTheSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.200", true},
        {"10.1.2.3", "10.1.3.3", false},
        {"::ffff:10.1.2.9", "10.1.2.3", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(NetworkKey(QHostAddress(c.a)) == NetworkKey(QHostAddress(c.b)), c.same);
    }
}

// Slow clients from three addresses try to hold every connection. The owner's address and a
// browser with the owner's session (from another network) are still served; the strangers hold
// no more than their caps.
TEST(WebGuard, SlowConnectionsFromAFewAddressesDoNotLockTheOwnerOut) {
    struct Case {
        const char* name;
        int maxConnections, reserve, perAddress, perNetwork;
        int perAttacker; // connections each of the three attackers opens
        int strangers;   // of them held in the ordinary way...
        int spares;      // ...and on spare slots (one per address, a few per network)
        bool full;       // the strangers' total is reached: a newcomer gets a spare slot
    };
    const Case cases[] = {
        // The shipped caps against more connections than there are.
        {"shipped caps", 256, 32, 16, 64, 90, 48, 3, false},
        // The attackers' network is the cap that binds: a newcomer from elsewhere finds room.
        {"network", 40, 8, 12, 20, 20, 20, 1, false},
        // The strangers' total is the cap that binds.
        {"small", 40, 8, 12, 64, 20, 32, 1, true},
    };
    const QStringList attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardRun run([&](WebRemoteOptions& o) {
            o.MaxConnections = c.maxConnections;
            o.Reserve = c.reserve;
            o.MaxPerAddress = c.perAddress;
            o.MaxPerNetwork = c.perNetwork;
            // The slow clients stay for the whole test.
            o.RequestMs = 60 * 1000;
        });
        ASSERT_TRUE(run.started);
        const Session owner = run.Login("127.0.0.1");
        ASSERT_FALSE(owner.cookie.isEmpty());

        const auto held = HoldSlowConnections(run, attackers, c.perAttacker);
        EXPECT_EQ(run.remote->Listener()->StrangerCount(), c.strangers);
        EXPECT_EQ(run.remote->Listener()->SpareCount(), c.spares);
        int open = 0;
        for (const QString& a : attackers) {
            EXPECT_LE(OpenFrom(held, a), c.perAddress + 1) << a.toStdString();
            open += OpenFrom(held, a);
        }
        EXPECT_EQ(open, c.strangers + c.spares);

        // The owner's address, without a cookie: its connections are the owner's.
        Client page(run.Port(), "127.0.0.1");
        const Answer index = page.Ask(run.Request("GET", "/"));
        EXPECT_EQ(index.status, 200);
        EXPECT_EQ(page.Ask(run.Request("GET", "/")).status, 200) << "kept alive";
        // The owner's browser on another network, with its session cookie.
        Client phone(run.Port(), "127.0.1.5");
        EXPECT_EQ(phone.Ask(run.StatusCall(owner)).status, 200);
        EXPECT_EQ(phone.Ask(run.StatusCall(owner)).status, 200) << "kept alive";
        // A stranger arriving there now is served too; when the strangers' total is reached, on a
        // spare slot for one request only.
        Client stranger(run.Port(), "127.0.1.6");
        const Answer once = stranger.Ask(run.Request("GET", "/"));
        EXPECT_EQ(once.status, 200);
        EXPECT_EQ(once.Header("Connection"), c.full ? "close" : "");
        if (c.full)
            EXPECT_TRUE(WaitUntil([&] { return stranger.Closed(); }, 10000));
        else
            EXPECT_EQ(stranger.Ask(run.Request("GET", "/")).status, 200);
    }
}

// When the owner's address finds every slot taken, the strangers' oldest connection makes room;
// the owner's own connections are never closed for it.
TEST(WebGuard, TheOwnersAddressTakesTheOldestStrangersSlot) {
    GuardRun run([](WebRemoteOptions& o) {
        o.MaxConnections = 6;
        o.Reserve = 2;
        o.MaxPerAddress = 4;
        o.RequestMs = 60 * 1000;
    });
    const Session owner = run.Login("127.0.0.1");
    ASSERT_FALSE(owner.cookie.isEmpty());
    // Four strangers' connections and one spare hold five of the six slots.
    const auto held = HoldSlowConnections(run, {"127.0.0.2", "127.0.0.2", "127.0.0.3"}, 2);
    ASSERT_EQ(run.remote->Listener()->ConnectionCount(), 5);
    std::vector<std::unique_ptr<Client>> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<Client>(run.Port(), "127.0.0.1"));
        ASSERT_EQ(mine.back()->Ask(run.StatusCall(owner)).status, 200) << i;
    }
    EXPECT_EQ(run.remote->Listener()->ConnectionCount(), 6);
    EXPECT_TRUE(held.front()->Closed() || WaitUntil([&] { return held.front()->Closed(); }));
    for (const auto& m : mine)
        EXPECT_TRUE(m->Open());
}

// A request must be whole within its deadline from its first byte, and a connection must start
// one in time: bytes that trickle in keep neither alive.
TEST(WebGuard, RequestsThatTrickleAreClosedByTheirDeadline) {
    GuardRun run([](WebRemoteOptions& o) {
        o.FirstByteMs = 1000;
        o.RequestMs = 1500;
        o.IdleMs = 60 * 1000;
    });
    struct Case {
        const char* name;
        QByteArray start;   // sent at once
        QByteArray trickle; // then one byte of it every 100 ms
    };
    const QByteArray head =
        "POST /api/status HTTP/1.1\r\nHost: " + run.Host() + "\r\nContent-Length: 4000\r\n\r\n";
    const Case cases[] = {
        {"silent", "", ""},
        {"head", "GET / HTTP/1.1\r\n",
         "Host: " + run.Host() + "\r\nX-Pad: " + QByteArray(4000, 'a')},
        {"body", head, QByteArray(4000, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client slow(run.Port(), "127.0.0.2");
        ASSERT_TRUE(WaitUntil([&] { return slow.Open(); }));
        slow.socket.write(c.start);
        qsizetype sent = 0;
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] {
            if (sent < c.trickle.size() && slow.Open()) slow.socket.write(c.trickle.mid(sent++, 1));
        });
        drip.start(100);
        EXPECT_TRUE(WaitUntil([&] { return slow.Closed(); }, 10000));
        EXPECT_LT(sent, c.trickle.size() + (c.trickle.isEmpty() ? 1 : 0));
        EXPECT_TRUE(slow.in.isEmpty()) << slow.in.toStdString();
    }
    // A request sent whole is answered as ever.
    Client quick(run.Port(), "127.0.0.2");
    EXPECT_EQ(quick.Ask(run.Request("GET", "/")).status, 200);
}

// A connection without a session that asks for something every little while is closed after
// its lifetime; one that shows the owner's session stays.
TEST(WebGuard, ASessionlessConnectionIsNotKeptForeverByRequests) {
    GuardRun run([](WebRemoteOptions& o) {
        o.IdleMs = 1000;
        o.StrangerLifetimeMs = 2000;
    });
    const Session owner = run.Login("127.0.0.1");
    ASSERT_FALSE(owner.cookie.isEmpty());
    Client stranger(run.Port(), "127.0.0.2");
    Client browser(run.Port(), "127.0.0.3");
    int strangerAnswers = 0, browserAnswers = 0;
    bool browserFailed = false;
    QTimer every;
    QObject::connect(&every, &QTimer::timeout, [&] {
        Answer a;
        while (stranger.TakeAnswer(&a))
            ++strangerAnswers;
        while (browser.TakeAnswer(&a)) {
            ++browserAnswers;
            browserFailed = browserFailed || a.status != 200;
        }
        if (stranger.Open()) stranger.socket.write(run.Request("GET", "/"));
        if (browser.Open()) browser.socket.write(run.StatusCall(owner));
    });
    every.start(300);
    EXPECT_TRUE(WaitUntil([&] { return stranger.Closed(); }, 15000));
    EXPECT_GE(strangerAnswers, 2); // it was served while its lifetime lasted
    // The browser asked as often over the same time, and is still served on its connection.
    const int before = browserAnswers;
    EXPECT_TRUE(WaitUntil([&] { return browserAnswers >= before + 3; }, 10000));
    EXPECT_TRUE(browser.Open());
    EXPECT_FALSE(browserFailed);
}

// Password checks are made on workers: while strangers' wrong guesses are being hashed, the
// owner's calls are answered.
TEST(WebGuard, GuessesDoNotHoldUpTheOwnersCalls) {
    GuardRun run([](WebRemoteOptions& o) { o.Checks.Burst = 10; });
    const Session owner = run.Login("127.0.0.1");
    ASSERT_FALSE(owner.cookie.isEmpty());
    // A hash that costs a while, so that each guess takes long against a call.
    TIniFile ini(run.data.File("Quaver.ini"));
    ASSERT_TRUE(WebPassword::Store(ini, QString::fromLatin1(kPassword), 300000));

    std::vector<std::unique_ptr<Client>> guessers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        guessers.push_back(std::make_unique<Client>(run.Port(), from));
        ASSERT_TRUE(WaitUntil([&] { return guessers.back()->Open(); }));
    }
    Client mine(run.Port(), "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return mine.Open(); }));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    for (const auto& g : guessers)
        g->socket.write(run.Request("POST", "/api/login", GuardRun::LoginBody("guess")));
    for (const auto& g : guessers)
        g->socket.flush();
    // Every guess reaches the remote before the owner asks.
    SpinFor(50);
    const int ticksAtGuesses = ticks;
    const Answer status = mine.Ask(run.StatusCall(owner));
    EXPECT_EQ(status.status, 200);
    std::vector<Answer> answers(guessers.size());
    std::vector<bool> answered(guessers.size(), false);
    auto takeAnswers = [&] {
        bool all = true;
        for (size_t i = 0; i < guessers.size(); ++i) {
            if (!answered[i]) answered[i] = guessers[i]->TakeAnswer(&answers[i]);
            all = all && answered[i];
        }
        return all;
    };
    takeAnswers();
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 0)
        << "a guess was answered before the owner's call";
    // The timer kept firing while the guesses were being checked.
    ASSERT_TRUE(WaitUntil(
        [&] {
            takeAnswers();
            return std::count(answered.begin(), answered.end(), true) > 0;
        },
        120000));
    EXPECT_GE(ticks - ticksAtGuesses, 10);
    ASSERT_TRUE(WaitUntil(takeAnswers, 120000));
    for (const Answer& a : answers)
        EXPECT_EQ(a.status, 401);
}

// Beyond the checks' budget a login is refused at once with Retry-After, before any hashing;
// so is a second login from an address whose first is still being checked.
TEST(WebGuard, LoginsBeyondTheBudgetAreRefusedBeforeHashing) {
    GuardRun run([](WebRemoteOptions& o) {
        o.Checks.MaxRunning = 2;
        o.Checks.PerSecond = 1;
        o.Checks.Burst = 3;
    });
    qint64 now = 0;
    run.remote->PasswordChecks().SetClock([&now] { return now; });
    TIniFile ini(run.data.File("Quaver.ini"));
    ASSERT_TRUE(WebPassword::Store(ini, QString::fromLatin1(kPassword), 300000));
    struct Case {
        const char* from;
        int status;  // the answer to a wrong guess sent while the earlier ones run
        int running; // checks running once it has been taken
    };
    const Case cases[] = {
        {"127.0.0.2", 401, 1},
        {"127.0.0.3", 401, 2},
        {"127.0.0.4", 429, 2}, // two are running
        {"127.0.0.2", 429, 2}, // its first is being checked
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        clients.push_back(std::make_unique<Client>(run.Port(), c.from));
        Client& client = *clients.back();
        ASSERT_TRUE(WaitUntil([&] { return client.Open(); }));
        client.socket.write(run.Request("POST", "/api/login", GuardRun::LoginBody("guess")));
        ASSERT_TRUE(WaitUntil([&] {
            return c.status == 429 ? !client.in.isEmpty()
                                   : run.remote->PasswordChecks().Running() == c.running;
        }));
        EXPECT_EQ(run.remote->PasswordChecks().Running(), c.running);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].from);
        Answer a;
        ASSERT_TRUE(clients[i]->WaitForAnswer(&a, 120000));
        EXPECT_EQ(a.status, cases[i].status);
        if (a.status == 429) EXPECT_GE(a.Header("Retry-After").toInt(), 1);
    }
    // Nothing runs now, but two of the three checks of the burst are spent and the clock stands
    // still: one more login, then a wait.
    ASSERT_TRUE(WebPassword::Store(ini, QString::fromLatin1(kPassword), 1000));
    EXPECT_FALSE(run.Login("127.0.0.5").cookie.isEmpty());
    Client late(run.Port(), "127.0.0.6");
    const Answer refused =
        late.Ask(run.Request("POST", "/api/login", GuardRun::LoginBody(kPassword)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    now += 1000;
    EXPECT_FALSE(run.Login("127.0.0.6").cookie.isEmpty());
}

// The owner's browser behind the same address as a guesser: its live session lets the right
// password in though the address is locked, and the lock stays on for the guesser.
TEST(WebGuard, TheOwnersSessionGetsInFromALockedAddress) {
    GuardRun run([](WebRemoteOptions& o) { o.Checks.Burst = 20; });
    const QString shared = "127.0.0.7";
    const Session owner = run.Login(shared);
    ASSERT_FALSE(owner.cookie.isEmpty());
    for (int i = 0; i < 5; ++i) {
        Client guesser(run.Port(), shared);
        EXPECT_EQ(
            guesser.Ask(run.Request("POST", "/api/login", GuardRun::LoginBody("guess"))).status,
            401)
            << i;
    }
    struct Case {
        const char* name;
        QByteArray cookie;
        QByteArray password;
        int status;
    };
    const Case cases[] = {
        {"guesser, right password", {}, kPassword, 429},
        {"forged cookie", "quaver_session=forged", kPassword, 429},
        {"owner, wrong password", owner.cookie, "nope", 401},
        {"owner, right password", owner.cookie, kPassword, 200},
        {"guesser again", {}, kPassword, 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client browser(run.Port(), shared);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!c.cookie.isEmpty()) headers.append({"Cookie", c.cookie});
        const Answer a = browser.Ask(
            run.Request("POST", "/api/login", GuardRun::LoginBody(c.password), headers));
        EXPECT_EQ(a.status, c.status);
        if (c.status == 429) EXPECT_GE(a.Header("Retry-After").toInt(), 1);
        if (c.status == 200) EXPECT_TRUE(a.Header("Set-Cookie").startsWith("quaver_session="));
    }
}

// A guess is hashed on a worker while its connection may go: the failure still counts, a right
// password with nobody left to take the session makes none, and a remote closed while a check
// runs goes quietly.
TEST(WebGuard, AGuessCountsThoughItsConnectionHasGone) {
    GuardRun run([](WebRemoteOptions& o) { o.Checks.Burst = 20; });
    TIniFile ini(run.data.File("Quaver.ini"));
    ASSERT_TRUE(WebPassword::Store(ini, QString::fromLatin1(kPassword)));
    auto leaveDuringCheck = [&](const QString& from, const QByteArray& password) {
        Client c(run.Port(), from);
        c.socket.write(run.Request("POST", "/api/login", GuardRun::LoginBody(password)));
        EXPECT_TRUE(WaitUntil([&] { return run.remote->PasswordChecks().Running() > 0; }));
        c.socket.abort();
        EXPECT_TRUE(WaitUntil([&] { return run.remote->PasswordChecks().Running() == 0; }, 60000));
    };
    leaveDuringCheck("127.0.0.9", kPassword);
    EXPECT_EQ(run.remote->Sessions().Count(), 0);
    for (int i = 0; i < 5; ++i)
        leaveDuringCheck("127.0.0.8", "guess");
    EXPECT_TRUE(run.remote->Sessions().Blocked(QHostAddress("127.0.0.8")));
    Client late(run.Port(), "127.0.0.8");
    EXPECT_EQ(late.Ask(run.Request("POST", "/api/login", GuardRun::LoginBody(kPassword))).status,
              429);
    // One more check under way as the remote goes.
    Client last(run.Port(), "127.0.0.10");
    last.socket.write(run.Request("POST", "/api/login", GuardRun::LoginBody("guess")));
    ASSERT_TRUE(WaitUntil([&] { return run.remote->PasswordChecks().Running() > 0; }));
    run.remote.reset();
    SpinFor(50);
}
