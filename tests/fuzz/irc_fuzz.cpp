// Feeds arbitrary server output to the IRC client's line handler: framing, splitting, commands,
// numerics, modes, names and CTCP, with handlers that reconnect or disconnect mid-line.
#include "chat/IRCClient.h"

#include <cstddef>
#include <cstdint>

namespace {

class SinkTransport : public TIrcTransport {
public:
    void Open(const TIrcEndpoint&) override {}
    void Send(const QByteArray& bytes) override {
        // Every line the client sends is one protocol line of at most 512 bytes.
        if (bytes.size() > 512 || !bytes.endsWith("\r\n") ||
            bytes.indexOf('\n') != bytes.size() - 1 || bytes.indexOf('\r') != bytes.size() - 2 ||
            bytes.contains('\0')) {
            __builtin_trap();
        }
    }
    void CloseGracefully() override {}
    void Abort() override {}
    QByteArray LocalHostName() const override { return "fuzzhost"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto owned = std::make_unique<SinkTransport>();
    SinkTransport* transport = owned.get();
    TIRCClient irc(std::move(owned));
    irc.SetNick("me");
    irc.SetAltNick("me2");
    QObject::connect(&irc, &TIRCClient::OnNicksInUse, &irc, [](QByteArray& nick) { nick = "me3"; });
    // Handlers that change the connection in the middle of a line.
    QObject::connect(&irc, &TIRCClient::OnMessage, &irc,
                     [&irc](TUser*, TChannel*, const QByteArray& text) {
                         if (text == "reconnect") irc.Connect();
                         if (text == "drop") irc.Disconnect(true);
                     });
    QObject::connect(&irc, &TIRCClient::OnChannelUpdate, &irc,
                     [&irc](TChannel*, TChannelUpdateType type, TUser*, int) {
                         if (type == cuQuit && irc.Channels().Count() > 1) irc.Connect();
                     });
    irc.Connect();
    transport->OnConnected(0);
    transport->OnData(":irc.test 001 me :Welcome\r\n:me!u@h JOIN #c\r\n"
                      ":irc.test 353 me = #c :@me +a b\r\n");

    // The first byte picks the size of the pieces the rest arrives in.
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        if (irc.State() == TIRCState::Disconnected) {
            irc.Connect();
            transport->OnConnected(0);
        }
        transport->OnData(QByteArray(reinterpret_cast<const char*>(data + at), qsizetype(n)));
    }
    return 0;
}
