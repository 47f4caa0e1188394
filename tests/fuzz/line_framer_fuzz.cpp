// Feeds arbitrary bytes to the line framer in arbitrary pieces, mixing line reads, raw reads and
// put-backs, and checks that no byte is lost, duplicated or reordered.
#include "net/LineFramer.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // First byte: line end length (1..3) taken from the next bytes; second: the limit.
    const int endLength = 1 + data[0] % 3;
    if (size < size_t(2 + endLength)) return 0;
    const QByteArray lineEnd(reinterpret_cast<const char*>(data + 2), endLength);
    const qsizetype limit = 1 + data[1] * 4;
    const QByteArray input(reinterpret_cast<const char*>(data + 2 + endLength),
                           qsizetype(size - 2 - endLength));

    TLineFramer framer;
    QByteArray output;
    qsizetype fed = 0;
    while (fed < input.size()) {
        // The byte at the cut point decides the piece length and what to do after it.
        const auto control = static_cast<unsigned char>(input[fed]);
        const qsizetype piece = std::min<qsizetype>(1 + control % 17, input.size() - fed);
        framer.Append(input.mid(fed, piece));
        fed += piece;
        QByteArray line;
        switch (control % 4) {
        case 0:
        case 1:
            while (framer.Next(lineEnd, limit, &line) == TLineFramer::TResult::Line) {
                if (line.size() > limit || !line.endsWith(lineEnd)) abort();
                output += line;
            }
            break;
        case 2: {
            char buffer[7];
            const qsizetype n = framer.Take(buffer, control % 8);
            output.append(buffer, n);
            break;
        }
        case 3:
            if (framer.Next(lineEnd, limit, &line) == TLineFramer::TResult::Line) {
                // Read part of it, put the rest back.
                const qsizetype keep = control % (line.size() + 1);
                output += line.left(keep);
                framer.Prepend(line.mid(keep));
            }
            break;
        }
    }
    output += framer.TakeAll();
    if (output != input || !framer.IsEmpty()) abort();
    return 0;
}
