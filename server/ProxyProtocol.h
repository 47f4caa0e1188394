#pragma once
// The PROXY protocol header a load balancer sends at the start of each connection it passes on,
// naming the client's address: version 1 (a text line) and version 2 (binary), as HAProxy sends
// them (send-proxy, send-proxy-v2). Behind the balancer that address stands for the connection's
// own in everything the directory does with it.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace ProxyProtocol {

// A version 2 header carries extensions (TLVs) after the addresses; one longer than this is not
// one a balancer would send.
constexpr qsizetype kMaxHeaderBytes = 16 + 1024;

enum class Result {
    NeedMore, // what arrived so far is the start of a valid header
    Done,     // a whole header; Header::length bytes of it
    Invalid,  // not a header, or one that breaks the format
};

struct Header {
    // A health check of the balancer itself (v2 LOCAL, v1 UNKNOWN, v2 UNSPEC): the connection
    // keeps its own address.
    bool local = false;
    QHostAddress source;
    quint16 sourcePort = 0;
    qsizetype length = 0;
};

// Reads a header from the start of data.
Result Parse(QByteArrayView data, Header* header);
// How many more bytes may be read after have (the start of a connection) without reading past
// the end of any header it can still begin: what follows belongs to the next reader.
qsizetype BytesToRead(QByteArrayView have);

// "CIDR[,CIDR...]" (an address alone is a /32 or /128). False when any part is not one.
bool ParseSources(const QString& text, QList<QPair<QHostAddress, int>>* sources);
bool Listed(const QList<QPair<QHostAddress, int>>& sources, const QHostAddress& address);

} // namespace ProxyProtocol
