// Settings store and error log speed: reads served from the shared parsed copy (one stat each),
// writes (each an atomic replace with fsync), unchanged writes, and LogError on a long log.
#include "BenchCommon.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

void Row(const char* what, qint64 count, qint64 ns) {
    std::printf("%-44s %10lld ops %12.2f us/op %12.0f ops/s\n", what, count,
                double(ns) / 1000.0 / double(count), double(count) * 1e9 / double(ns));
    Figure(QStringLiteral("settings: ") + what, double(ns) / 1000.0 / double(count), "us/op");
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.path() + "/Quaver.ini";

    // A settings file the size the program keeps: every section and key it uses, 200 favourites.
    {
        TIniFile ini(path);
        const char* options[] = {"LeftPos",   "TopPos",   "Width",       "Height",
                                 "Maximized", "NickName", "NickNamePwd", "ConnectionType",
                                 "BaseDir",   "SaveDir",  "FirstTime",   "AcceptTerms",
                                 "AllowPing"};
        for (const char* k : options)
            ini.WriteString("Options", k, "12345");
        for (int i = 0; i < 8; ++i)
            ini.WriteInteger("Columns", "Res" + QString::number(i), 70);
        for (int i = 0; i < 200; ++i)
            ini.WriteBool("Favorites", "user" + QString::number(i), true);
    }
    std::printf("settings file: %lld bytes\n", QFile(path).size());

    TIniFile ini(path);
    QElapsedTimer t;
    const int reads = Smoke() ? 20000 : 200000;
    const int repeats = Smoke() ? 2000 : 20000;
    t.start();
    qint64 sum = 0;
    for (int i = 0; i < reads; ++i)
        sum += ini.ReadInteger("Columns", "Res5", 0);
    Row("ReadInteger (cached, one stat)", reads, t.nsecsElapsed());

    t.start();
    for (int i = 0; i < reads; ++i)
        sum += ini.ReadString("Options", "NickName", "").size();
    Row("ReadString", reads, t.nsecsElapsed());

    TIniFile other(path);
    const int writes = 200;
    t.start();
    for (int i = 0; i < writes; ++i) {
        ini.WriteInteger("Options", "Width", 600 + i);
        sum += other.ReadInteger("Options", "Width", 0); // re-parses after each write
    }
    Row("WriteInteger + read by another object", writes, t.nsecsElapsed());

    t.start();
    for (int i = 0; i < repeats; ++i)
        ini.WriteInteger("Options", "Width", 42 + (i == 0));
    Row("WriteInteger, value unchanged", repeats, t.nsecsElapsed());

    // The error log: the cost of one line must not grow with the log.
    DataFolder::SetPath(dir.path());
    {
        QFile log(dir.path() + "/ErrorLog.txt");
        log.open(QIODevice::WriteOnly);
        log.write(QByteArray(20 * 1024 * 1024, 'x') + "\r\n");
    }
    t.start();
    for (int i = 0; i < repeats; ++i)
        LogError("LocalDB/Search");
    Row("LogError on a 20 MB log", repeats, t.nsecsElapsed());

    return sum == 42 ? 1 : 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
