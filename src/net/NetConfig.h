#pragma once
// Process-wide network settings shared by every socket and HTTP request.
#include <QHostAddress>
#include <QString>

namespace NetConfig {

// The local address every socket and HTTP request binds to ("Options" "BindAddress" or --bind).
// Empty (the default) means any address. Set it before the services create their sockets; a
// socket picks it up when it connects or listens.
void SetBindAddress(const QString& address);
QString BindAddress();

// The address to bind a socket to, given the address its owner asked for: an explicit address
// stays, while "any" (empty, "0.0.0.0", "::") becomes the bind address when one is set.
// *out is null when the socket need not be bound at all. Returns false when the address to use
// is not a numeric address (the socket must then fail instead of silently binding to any).
bool EffectiveLocalAddress(const QString& requested, QHostAddress* out);

// How https requests to the directory's host check its certificate, for a network that runs its
// own CA or a self-signed certificate ("Options" "DirectoryCA", "DirectoryPin"). caFile: a PEM
// file of the CAs to trust instead of the system's; pin: "sha256//BASE64[;sha256//...]" of the
// server's public key. Either may be empty. Requests to other hosts use the system's CAs.
struct DirectoryTrust {
    QString host; // lower case; empty: none set
    QString caFile;
    QString pin;
};
void SetDirectoryTrust(const DirectoryTrust& trust);
DirectoryTrust DirectoryTrustFor(const QString& host);

} // namespace NetConfig
