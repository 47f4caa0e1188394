// Private messages: two message services wired to each other the way the datagram sender and
// listener carry them (body "nick|text" to the receiver's address), login and lookup rules,
// the cut of long texts, window disposal and the tray's waiting state.
#include "chat/PrivateMessages.h"
#include "common/TestUtil.h"

#include <QMap>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A small network: users online by nick with their address, one message service per address.
// A datagram's body is split at its first "|" into sender and text, as the listener does.
struct Network {
    QMap<QByteArray, QString> Online; // nick -> address
    QMap<QString, TPrivateMessages*> At;
    QList<QPair<QString, QByteArray>> Datagrams;

    std::unique_ptr<TPrivateMessages> Join(const QByteArray& nick, const QString& address) {
        auto m = std::make_unique<TPrivateMessages>();
        m->SetLoggedInQuery([] { return true; });
        m->SetOwnNickQuery([nick] { return nick; });
        m->SetUserAddressQuery([this](const QByteArray& n) { return Online.value(n); });
        QObject::connect(m.get(), &TPrivateMessages::SendDatagram, m.get(),
                         [this](const QString& to, const QByteArray& body) {
                             Datagrams.append({to, body});
                             if (TPrivateMessages* r = At.value(to)) {
                                 const qsizetype bar = body.indexOf('|');
                                 r->MessageReceived(bar < 0 ? QByteArray() : body.left(bar),
                                                    body.mid(bar + 1));
                             }
                         });
        Online[nick] = address;
        At[address] = m.get();
        return m;
    }
};

using Arrival = QPair<QByteArray, QByteArray>;

QList<Arrival> Arrivals(const QSignalSpy& spy) {
    QList<Arrival> out;
    for (const QList<QVariant>& args : spy)
        out.append({args[0].toByteArray(), args[1].toByteArray()});
    return out;
}

TEST(PrivateMessages, TravelBothWaysAndEachOneArrivesOnItsOwn) {
    Network net;
    auto anna = net.Join("anna", "127.0.0.2");
    auto bob = net.Join("bob", "127.0.0.3");
    QSignalSpy toAnna(anna.get(), &TPrivateMessages::IncomingMessage);
    QSignalSpy toBob(bob.get(), &TPrivateMessages::IncomingMessage);

    using R = TPrivateMessages::TSendResult;
    EXPECT_EQ(anna->SendMessageToOtherUser("bob", "hi|there\r\nsecond line"), R::Sent);
    EXPECT_EQ(anna->SendMessageToOtherUser("bob", ""), R::Sent); // empty text goes too
    EXPECT_EQ(bob->SendMessageToOtherUser("anna", "hello back"), R::Sent);

    EXPECT_EQ(Arrivals(toBob), QList<Arrival>({{"anna", "hi|there\r\nsecond line"}, {"anna", ""}}));
    EXPECT_EQ(Arrivals(toAnna), QList<Arrival>({{"bob", "hello back"}}));
    EXPECT_EQ(net.Datagrams.first(),
              qMakePair(QString("127.0.0.3"), QByteArray("anna|hi|there\r\nsecond line")));
}

TEST(PrivateMessages, SendingRules) {
    Network net;
    auto anna = net.Join("anna", "127.0.0.2");
    auto bob = net.Join("Bob", "127.0.0.3");
    using R = TPrivateMessages::TSendResult;

    // Nicks compare with case; a user who left gets nothing and no message.
    EXPECT_EQ(anna->SendMessageToOtherUser("bob", "x"), R::UnknownUser);
    net.Online.remove("Bob");
    EXPECT_EQ(anna->SendMessageToOtherUser("Bob", "x"), R::UnknownUser);
    EXPECT_TRUE(net.Datagrams.isEmpty());

    // Not logged in: the login dialog is asked for and nothing is sent.
    net.Online["Bob"] = "127.0.0.3";
    anna->SetLoggedInQuery([] { return false; });
    QSignalSpy login(anna.get(), &TPrivateMessages::NeedLogin);
    EXPECT_EQ(anna->SendMessageToOtherUser("Bob", "x"), R::NotLoggedIn);
    EXPECT_EQ(login.size(), 1);
    EXPECT_TRUE(net.Datagrams.isEmpty());
}

TEST(PrivateMessages, LongTextsAreCutToTheDatagramWithoutSplittingACharacter) {
    TPrivateMessages m;
    m.SetOwnNickQuery([] { return QByteArray("anna"); });
    struct Case {
        QByteArray Text;
        qsizetype Size;
    } cases[] = {
        {QByteArray(9016, 'a'), 9021},                  // fits exactly
        {QByteArray(20000, 'a'), 9021},                 // cut
        {QByteArray(9014, 'a') + "\xc3\xa9", 9021},     // a two-byte letter just fits
        {QByteArray(9015, 'a') + "\xc3\xa9", 9020},     // it would not: dropped whole
        {QByteArray(9014, 'a') + "\xe2\x82\xac", 9019}, // nor a three-byte one
    };
    for (const Case& c : cases) {
        const QByteArray body = m.MessageBody(c.Text);
        EXPECT_EQ(body.size(), c.Size);
        EXPECT_TRUE(body.startsWith("anna|"));
        EXPECT_TRUE(QString::fromUtf8(body).toUtf8() == body) << "a character was split";
    }
}

TEST(PrivateMessages, ClosedWindowsAreFreedOnePerListAndTick) {
    TPrivateMessages m;
    QList<QPointer<QObject>> send, incoming;
    for (int i = 0; i < 2; ++i) {
        send.append(new QObject);
        incoming.append(new QObject);
    }
    for (auto& w : send)
        m.QueueForFreeing(w, TPrivateMessages::SendWindows);
    for (auto& w : incoming)
        m.QueueForFreeing(w, TPrivateMessages::IncomingWindows);
    m.QueueForFreeing(send[0], TPrivateMessages::SendWindows); // queued once only

    m.FreeClosedWindows();
    EXPECT_TRUE(send[0].isNull());
    EXPECT_FALSE(send[1].isNull());
    EXPECT_TRUE(incoming[0].isNull());
    EXPECT_FALSE(incoming[1].isNull());
    delete incoming[1].data(); // gone another way: skipped, never freed twice
    m.FreeClosedWindows();
    EXPECT_TRUE(send[1].isNull());
    EXPECT_EQ(m.ClosedWindowCount(TPrivateMessages::SendWindows), 0);
    EXPECT_EQ(m.ClosedWindowCount(TPrivateMessages::IncomingWindows), 0);
}

TEST(PrivateMessages, TheTrayFlashesWhileAnyIncomingWindowIsShown) {
    TPrivateMessages m;
    QSignalSpy flashing(&m, &TPrivateMessages::FlashingChanged);
    m.IncomingShown();
    m.IncomingShown();
    m.IncomingHidden();
    EXPECT_TRUE(m.Flashing());
    m.IncomingHidden();
    m.IncomingHidden(); // one hide too many changes nothing
    EXPECT_FALSE(m.Flashing());
    ASSERT_EQ(flashing.size(), 2);
    EXPECT_TRUE(flashing[0][0].toBool());
    EXPECT_FALSE(flashing[1][0].toBool());
}

} // namespace
