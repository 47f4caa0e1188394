// Settings file reader: any bytes parse without a crash, and writing one key keeps every other
// key's value and reads back as written.
#include "base/IniDocument.h"
#include "base/IniFile.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const TIniDocument doc = TIniDocument::Parse(bytes);

    const QByteArray sections[] = {"Options", "General", "General_Options", "Columns", "Favorites"};
    for (const QByteArray& section : sections) {
        const QList<QByteArray> keys = doc.Keys(section);
        QList<QByteArray> values;
        for (const QByteArray& key : keys) {
            QByteArray v;
            Check(doc.Find(section, key, &v));
            values << v;
            int n = 0;
            TIniFile::ParseInteger(QString::fromUtf8(v), &n);
        }

        TIniDocument changed = doc;
        const QByteArray newValue = " x=\"1\" ";
        if (!changed.Set(section, "FuzzKey", newValue)) continue;
        const TIniDocument reread = TIniDocument::Parse(changed.Serialize());
        QByteArray v;
        Check(reread.Find(section, "FuzzKey", &v) && v == newValue);
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (keys[i].toLower() == "fuzzkey") continue;
            Check(reread.Find(section, keys[i], &v) && v == values[i]);
        }
    }

    // Writing back what was read is stable after the first write.
    const QByteArray once = doc.Serialize();
    Check(TIniDocument::Parse(once).Serialize() == once);
    return 0;
}
