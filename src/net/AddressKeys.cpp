/*
 * Turns an address into a text key: dotted IPv4, or "v6:" and the hex of an IPv6 address's first
 * eight bytes.
 */
#include "AddressKeys.h"

QByteArray SourceKey(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toLatin1();
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return "v6:" + QByteArray(reinterpret_cast<const char*>(v6.c), 8).toHex();
}

QByteArray NetworkKey(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4 & 0xffffff00u).toString().toLatin1() + "/24";
    return SourceKey(address);
}
