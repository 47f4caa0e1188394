// Resumes.dat: any file reads without a crash, and taking one user's lines out keeps every
// other line as it was.
#include "transfer/Downloads.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir temp;
    TResumeList list(temp.path() + "/Resumes.dat");
    {
        QFile f(list.FileName());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const QList<QByteArray> before = list.ReadLines();
    for (const QByteArray& line : before)
        Check(!line.isEmpty() && !line.contains('\n'));
    if (before.isEmpty()) return 0;

    const QByteArray nick = before.first().split('\t').first();
    const QList<QList<QByteArray>> taken = list.TakeUser(QString::fromUtf8(nick));
    for (const QList<QByteArray>& fields : taken)
        Check(fields.size() >= 4);
    QList<QByteArray> others;
    for (const QByteArray& line : before)
        if (line.split('\t').first() != QString::fromUtf8(nick).toUtf8()) others << line;
    const QList<QByteArray> after = list.ReadLines();
    // A nick that does not survive a round trip through text is not found; then nothing goes.
    if (QString::fromUtf8(nick).toUtf8() == nick) Check(after == others);

    // What was taken can be written back.
    for (const QList<QByteArray>& f : taken)
        list.Add(QString::fromUtf8(f[0]), QString::fromUtf8(f[1]), f[2], QString::fromUtf8(f[3]));
    return 0;
}
