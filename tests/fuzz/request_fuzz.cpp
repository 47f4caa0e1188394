// The upload server's request-line parser and the downloader's answer parser, on any bytes.
#include "transfer/TransferProtocol.h"

#include <cstdint>
#include <cstdlib>

using namespace TransferProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const Request r = ParseRequest(bytes);
    if (r.Offset < 0 || r.Offset > MaxWireNumber) std::abort();
    if (r.Kind == RequestKind::Song) {
        // What was read writes back to a request that reads the same.
        const QByteArray again = SongRequest(r.Offset, r.Path);
        const Request r2 = ParseRequest(again);
        if (r2.Kind != RequestKind::Song) std::abort();
        if (!r.Path.isEmpty() && (r.Path[0] < '0' || r.Path[0] > '9') &&
            (r2.Offset != r.Offset || r2.Path != r.Path))
            std::abort();
        HasMp3Extension(r.Path);
        ResolveSharedSong(r.Path, QStringLiteral("/nonexistent-quaver-fuzz/shared/"));
    }
    const Answer a = ParseAnswer(bytes);
    if (a.Accepted && (a.Size < 0 || a.Size > MaxWireNumber || a.Limit < 0)) std::abort();
    if (a.Accepted && Acceptance(a.Size, a.Limit).isEmpty()) std::abort();
    return 0;
}
