// Feeds arbitrary datagrams to the echo reply matcher, as a raw or a datagram socket would.
#include "extras/IcmpEcho.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    TEchoProbe probe;
    probe.Target = 0x0100007f;
    probe.Id = 0x1234;
    probe.MatchId = flags & 1;
    probe.Sequence = 7;
    probe.Data = QByteArray(EchoDataSize, '\x5a');
    ClassifyEchoReply(data + 1, qsizetype(size - 1), flags & 2, (flags & 4) ? probe.Target : 0,
                      probe);
    return 0;
}
