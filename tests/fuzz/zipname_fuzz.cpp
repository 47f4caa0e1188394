// The check of an entry name from an untrusted archive: whatever it lets through names a plain
// file directly inside the unpack folder.
#include "library/ZipService.h"

#include <QDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray name(reinterpret_cast<const char*>(data), qsizetype(size));
    if (!ZipService::IsSafeEntryName(name)) return 0;
    if (name.isEmpty() || name.size() > 255 || name == "." || name == "..") std::abort();
    for (const char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') std::abort();
    // Joined to a folder and cleaned, the name stays one level inside it.
    const QString folder = QStringLiteral("/unpack/box");
    const QString joined = QDir::cleanPath(folder + '/' + QString::fromLocal8Bit(name));
    if (!joined.startsWith(folder + '/') || joined.mid(folder.size() + 1).contains('/'))
        std::abort();
    return 0;
}
