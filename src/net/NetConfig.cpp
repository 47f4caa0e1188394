#include "net/NetConfig.h"

namespace {
QString g_bindAddress;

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

} // namespace NetConfig
