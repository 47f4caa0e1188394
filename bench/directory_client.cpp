// The client's side of a login with 100,000 users online: users.txt applied to the directory
// line by line, then the Online Users list rebuilt from it, and a keep-alive of 100 changes.
//
// bench_directory_client [--users N] [--runs R]
#include "BenchCommon.h"
#include "directory/OnlineUsers.h"
#include "directory/UserListModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QByteArray Line(int i, int songs) {
    return "+#u" + QByteArray::number(i) + "#-#10." + QByteArray::number((i >> 16) & 255) + "." +
           QByteArray::number((i >> 8) & 255) + "." + QByteArray::number(i & 255) + "#" +
           QByteArray::number(songs) + "#" + QByteArray::number(i % 5000) + "#" +
           QByteArray::number(5000 + i % 10000) + "#" + QByteArray::number(i % 10);
}

} // namespace

static int RunBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int users = 100000, runs = 5;
    if (Smoke()) {
        users = 2000;
        runs = 1;
    }
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--users") users = args[++i].toInt();
        if (args[i] == "--runs") runs = args[++i].toInt();
    }
    QByteArray usersTxt;
    for (int i = 0; i < users; ++i)
        usersTxt += Line(i, i % 3000) + "\r\n";
    QByteArrayList changes;
    for (int i = 0; i < 100; ++i)
        changes << (i % 2 ? ">#u" + QByteArray::number(i * 7) + "#-" : Line(i * 13, 9999));

    std::vector<double> apply, rebuild, keepAlive;
    for (int r = 0; r < runs; ++r) {
        TOnlineUsers directory;
        TUserListModel model(TUserListModel::OnlineUsers);
        QElapsedTimer t;
        t.start();
        // Lines are read in place, as the reply handler reads them.
        directory.Reserve(usersTxt.count('\n') + 1);
        qsizetype start = 0;
        while (start < usersTxt.size()) {
            const qsizetype end = usersTxt.indexOf('\r', start);
            if (!directory.AddUser(QByteArrayView(usersTxt).sliced(start, end - start))) return 1;
            start = end + 2;
        }
        apply.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        model.Rebuild(directory.Users());
        // Every row, as the event loop would add them slice by slice.
        model.FinishFilling();
        rebuild.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        for (const QByteArray& line : changes)
            directory.ApplyChange(line);
        model.Rebuild(directory.Users());
        model.FinishFilling();
        keepAlive.push_back(t.nsecsElapsed() / 1e6);
        if (model.rowCount() != directory.Count()) return 1;
    }
    const double a = Median(apply), b = Median(rebuild);
    std::printf("users\t%d\n", users);
    std::printf("apply users.txt\t%.1f ms\n", a);
    std::printf("rebuild list model\t%.1f ms\n", b);
    std::printf("apply + rebuild\t%.1f ms (goal < 300 ms)\n", a + b);
    std::printf("keep-alive of 100 changes + rebuild\t%.1f ms\n", Median(keepAlive));
    Figure(QStringLiteral("directory client: apply users.txt + rebuild, %1 users").arg(users),
           a + b, "ms", "<300");
    Figure("directory client: keep-alive of 100 changes + rebuild", Median(keepAlive), "ms");
    return 0;
}

int main(int argc, char** argv) {
    return BenchMain(argc, argv, RunBench);
}
