// servers.ini: any file gives a list of server lines, and a line is either refused or gives a
// host and a port in range.
#include "chat/ChatFrontEnd.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> lines = TChatFrontEnd::SelectServerLines(bytes);
    for (const QByteArray& line : lines) {
        Check(line.toLower().contains("efnet"));
        const TChatServer s = TChatFrontEnd::ParseServerLine(line);
        if (!s.Valid()) continue;
        bool ok = false;
        const int port = s.Port.toInt(&ok);
        Check(ok && port >= 1 && port <= 65535);
        Check(!s.Host.trimmed().isEmpty());
    }
    // Every line of the file, chosen or not, parses without harm.
    for (const QByteArray& line : bytes.split('\n'))
        (void)TChatFrontEnd::ParseServerLine(line);
    return 0;
}
