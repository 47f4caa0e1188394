#pragma once
// The datagrams of the directory's reachability check on the peer port. The directory sends a
// probe carrying the 16-byte token the client gave in its check request; the client's listener
// answers a probe whose token it is waiting for with an echo of the same size, to the probe's
// source. A probe with any other token gets nothing, so nobody can use a client to bounce
// traffic at a third party, and the echo is never bigger than what came in.
//
// Both carry the peer datagram's header (kind byte, big-endian total length): clients that do
// not know these kinds drop them as they drop any unknown kind.
#include <QByteArray>
#include <QByteArrayView>

namespace ReachProbe {

constexpr quint8 ProbeKind = 6;
constexpr quint8 EchoKind = 7;
constexpr int TokenBytes = 16;
constexpr int DatagramBytes = 3 + TokenBytes;

QByteArray Build(quint8 kind, QByteArrayView token);
// The token of a well-formed datagram of that kind; empty otherwise.
QByteArray TokenOf(quint8 kind, QByteArrayView datagram);

// The token as it travels in the check request's query: 32 lower-case hex digits.
QByteArray TokenToHex(const QByteArray& token);
// Empty unless hex is exactly 32 hex digits.
QByteArray TokenFromHex(QByteArrayView hex);

} // namespace ReachProbe
