/*
 * Keeps the process-wide bind address and directory trust in file-local globals, trimmed when set.
 * EffectiveLocalAddress resolves a socket's requested address against the bind address, and
 * DirectoryTrustFor returns the trust only for its own host, compared case-insensitively.
 */
#include "net/NetConfig.h"

namespace {
QString g_bindAddress;
NetConfig::DirectoryTrust g_directoryTrust;

bool IsAnyAddress(const QString& text) {
    const QString t = text.trimmed();
    return t.isEmpty() || t == "0.0.0.0" || t == "::" || t == "*";
}
} // namespace

namespace NetConfig {

void SetBindAddress(const QString& address) {
    g_bindAddress = address.trimmed();
}

QString BindAddress() {
    return g_bindAddress;
}

bool EffectiveLocalAddress(const QString& requested, QHostAddress* out) {
    QString text;
    if (!IsAnyAddress(requested))
        text = requested.trimmed();
    else if (!g_bindAddress.isEmpty())
        text = g_bindAddress;
    *out = QHostAddress();
    if (text.isEmpty()) return true;
    *out = QHostAddress(text);
    return !out->isNull();
}

void SetDirectoryTrust(const DirectoryTrust& trust) {
    g_directoryTrust = trust;
    g_directoryTrust.host = trust.host.trimmed().toLower();
    g_directoryTrust.caFile = trust.caFile.trimmed();
    g_directoryTrust.pin = trust.pin.trimmed();
}

DirectoryTrust DirectoryTrustFor(const QString& host) {
    if (g_directoryTrust.host.isEmpty() || host.compare(g_directoryTrust.host, Qt::CaseInsensitive))
        return {};
    return g_directoryTrust;
}

} // namespace NetConfig
