// The PROXY protocol header reader: whatever a balancer's connection starts with, the reader
// never reads past what it was given, a whole header is never longer than the input nor the
// format's cap, a header it takes whole is taken the same from any longer input, and every
// shorter start of it asks for more rather than being refused.
#include "ProxyProtocol.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    // Reading the way the listener does, never more than BytesToRead allows at a time, stops at
    // the header's end exactly: nothing of what follows is taken from the connection.
    QByteArray read;
    ProxyProtocol::Header stepwise;
    ProxyProtocol::Result step = ProxyProtocol::Result::NeedMore;
    while (step == ProxyProtocol::Result::NeedMore && read.size() < input.size()) {
        const qsizetype wanted = ProxyProtocol::BytesToRead(read);
        if (wanted <= 0) break;
        read += input.mid(read.size(), wanted);
        step = ProxyProtocol::Parse(read, &stepwise);
    }
    if (step == ProxyProtocol::Result::Done && stepwise.length != read.size()) std::abort();
    ProxyProtocol::Header header;
    const ProxyProtocol::Result result = ProxyProtocol::Parse(input, &header);
    if (result != ProxyProtocol::Result::Done) return 0;
    if (header.length <= 0 || header.length > input.size() ||
        header.length > ProxyProtocol::kMaxHeaderBytes)
        std::abort();
    if (!header.local && header.source.isNull()) std::abort();
    // The same header alone, and each of its starts.
    ProxyProtocol::Header again;
    if (ProxyProtocol::Parse(input.left(header.length), &again) != ProxyProtocol::Result::Done ||
        again.length != header.length || again.source != header.source ||
        again.sourcePort != header.sourcePort || again.local != header.local)
        std::abort();
    for (qsizetype n = 0; n < header.length; ++n) {
        if (ProxyProtocol::Parse(input.left(n), &again) != ProxyProtocol::Result::NeedMore)
            std::abort();
    }
    return 0;
}
