#pragma once
// What the directory benchmarks share: the users of a bench network, and the server child that
// a benchmark starts as a process of its own (its "--serve" mode).
#include "DirectoryServer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <cstdio>

#include <malloc.h>

// User i: nick "u000042", announced from address, upload port 5000 + i % 10000.
inline UserAnnounce BenchUser(int i, const QByteArray& address, int songs, int sharedMB) {
    UserAnnounce user;
    user.nick = "u" + QByteArray::number(i).rightJustified(6, '0');
    user.address = address;
    user.port = 5000 + i % 10000;
    user.songCount = songs;
    user.sharedMB = sharedMB;
    user.connType = i % 10;
    return user;
}

// Starts a directory with options and these users online, prints "listening<TAB>port" for the
// parent and runs until killed; 1 when it cannot start. The list of users is let go once they
// are in, so that the server's resident memory is its own.
inline int ServeDirectory(const DirectoryServerOptions& options, QList<UserAnnounce> online) {
    DirectoryServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "serve: %s\n", qPrintable(error));
        return 1;
    }
    if (!online.isEmpty()) server.Preload(online, "pw");
    online = {};
    malloc_trim(0);
    std::printf("listening\t%u\n", unsigned(server.Port()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
