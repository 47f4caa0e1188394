// MPEG audio header from arbitrary bytes: the bytes are a file's beginning, and the first eight
// may also declare a larger file size, as a remote file's first bytes do.
#include "library/Mpeg3Head.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// What every caller relies on after a successful read.
void CheckRead(const TMpeg3Head& head, bool ok) {
    if (!ok) return;
    Check(head.ErrorText.isEmpty());
    Check(head.Layer >= 1 && head.Layer <= 3);
    Check(head.FrequencyIndex >= 0 && head.FrequencyIndex <= 6);
    Check(head.BitrateIndex >= 1 && head.BitrateIndex <= 14);
    Check(head.BitrateText.toInt() > 0 && head.FrequencyText.toInt() > 0);
    Check(head.HeaderHex.size() == 8);
    Check(head.DurationText.contains(':'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One reader for every input, as the scan reuses one for every file.
    static TMpeg3Head head;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    CheckRead(head, head.getHeaderFromBytes(bytes));
    if (size >= 8) {
        qint64 declared = 0;
        std::memcpy(&declared, data, 8);
        declared &= (qint64(1) << 62) - 1;
        CheckRead(head, head.getHeaderFromBytes(bytes.mid(8), declared));
    }
    return 0;
}
