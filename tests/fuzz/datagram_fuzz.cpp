// The peer port's datagram handler: any bytes are handled without a crash; every answer is a
// well-formed hit datagram of at most 512 bytes, and no request gets more than its lines.
#include "directory/OnlineUsers.h"
#include "library/LocalSongs.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchResults.h"
#include "search/UdpListen.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Builds one shared fuzz world on the first call: a Qt core application, a song library, one
// online user, a results store and a report sender whose transmit callback checks each outgoing
// datagram. Each input goes to the listener as a datagram from one fixed address. The callback
// counts the hit lines sent, and the entry point then checks that count against the limiter's line
// cap and the result store against its maximum.
void Check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    World() {
        // These are static because QCoreApplication keeps a reference to argc and uses argv for
        // its whole lifetime.
        static int argc = 1;
        static char name[] = "fuzz_datagram";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        songs =
            std::make_unique<TLocalSongs>(QString(), QStringLiteral("/nonexistent/SharedDB.dat"));
        songs->UserName = "fuzzer";
        // For example, i = 10 gives "C:\Music\Artist 3\Song 10.mp3" with size 10000, bitrate 32
        // and rate 22050.
        for (int i = 0; i < 40; ++i)
            songs->Songs.Append("C:\\Music\\Artist " + QByteArray::number(i % 7) + "\\Song " +
                                QByteArray::number(i) + ".mp3\t" + QByteArray::number(1000 * i) +
                                "\t" + QByteArray::number(32 * (i % 9)) + "\t" +
                                QByteArray::number(i % 2 ? 44100 : 22050) + "\tStereo");
        songs->Songs.Append(QByteArray(600, 'L') + "\t1\t128\t44100\tStereo"); // too long to send
        users.AddUser("#anna##10.0.0.1#1#1#5000#7");
        results.SetOnlineUsers(&users);
        sender = std::make_unique<TClientsReport>();
        sender->SetTransmitFunction([this](const QString&, const QByteArray& d) {
            Datagram::Parsed p;
            Check(d.size() <= Datagram::MaxHitDatagram);
            Check(Datagram::Parse(d, &p) && p.Kind == Datagram::SearchHits);
            Check(p.Body.startsWith("fuzzer\r") && p.Body.endsWith('\r'));
            // The body is the sender's name line followed by one CR-ended line per hit, so the CR
            // count minus one is the number of hit lines.
            lines += int(p.Body.count('\r')) - 1;
        });
        listener = std::make_unique<TUdpListenSocket>(sender.get(), &results);
        listener->SetLocalSongs(songs.get());
        listener->Limiter().SetSourceRequests(0);
        listener->Limiter().SetBytesPerSecond(0);
        listener->Limiter().SetMaxHitLines(25);
    }
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<TLocalSongs> songs;
    TOnlineUsers users;
    TSearchResults results;
    std::unique_ptr<TClientsReport> sender;
    std::unique_ptr<TUdpListenSocket> listener;
    int lines = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // World is static, so the counter and the results must be reset before each input.
    world.lines = 0;
    world.results.Clear();
    world.listener->HandleDatagram(bytes, QStringLiteral("10.0.0.9"));
    // This total covers every datagram sent for this one request.
    Check(world.lines <= world.listener->Limiter().MaxHitLines());
    Check(world.results.SearchResults().size() <= world.results.MaxSearchResults());
    return 0;
}
