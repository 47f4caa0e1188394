#pragma once
// A tiny web server for tests, on a loopback address of the test's choosing: answers GET target
// with pages[target] and 404 for anything else, one request per connection (HTTP/1.0).
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QTcpServer>

class PageServer : public QObject {
public:
    explicit PageServer(const char* address);

    // "http://ADDRESS:PORT", to put before a target.
    QByteArray Base() const;

    QTcpServer server;
    QMap<QByteArray, QByteArray> pages;
    bool silent = false; // holds every request unanswered
    int requests = 0;    // requests read so far
};
