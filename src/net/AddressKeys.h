#pragma once

#include <QByteArray>
#include <QHostAddress>

// Keys under which connections and attempts are counted, shared by the directory server and
// the web remote so that both draw the same lines.

// One source: the IPv4 address (an IPv4 address mapped into IPv6 included), or the /64 network
// of an IPv6 address (one subscriber holds a whole /64).
QByteArray SourceKey(const QHostAddress& address);
// The network a source belongs to: the /24 of an IPv4 address, the /64 of an IPv6 one.
QByteArray NetworkKey(const QHostAddress& address);
