#include "app/StartupData.h"

#include "app/Language.h"
#include "base/Crypt.h"
#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"

#include <QFile>
#include <QFileInfo>

namespace {

// No start-up data file comes near this; a larger one is not read.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// The integer check of lines 0 and 3: optional sign and decimal digits, or "$" and hex digits.
bool IsInteger(const QByteArray& text) {
    QByteArray t = text;
    while (!t.isEmpty() && (t[0] == ' ' || t[0] == '\t'))
        t.remove(0, 1);
    bool hex = false;
    if (t.startsWith('$')) {
        hex = true;
        t.remove(0, 1);
    } else if (t.startsWith('+') || t.startsWith('-')) {
        t.remove(0, 1);
    }
    if (t.isEmpty() || t.size() > (hex ? 8 : 10)) return false;
    for (char c : t) {
        const bool digit = c >= '0' && c <= '9';
        const bool hexDigit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(hex && hexDigit)) return false;
    }
    if (!hex && t.size() == 10 && t > "2147483647") return false;
    return true;
}

} // namespace

TStartupData InitPages(const QString& fileName, UserInterface* ui) {
    TStartupData data;
    QList<QByteArray> lines;
    QFile f(fileName);
    if (QFileInfo(fileName).isFile() && f.open(QIODevice::ReadOnly))
        lines = TLanguage::SplitTextLines(f.read(kMaxFileBytes));
    if (lines.isEmpty()) {
        if (ui)
            ui->ShowMessage(
                QStringLiteral("Couldn't find Quaver.dat. Please reinstall Orlo's Quaver."));
        return data;
    }

    // Lines are read in increasing order; the first one missing or not a number ends the read
    // with the server address still empty.
    const auto line = [&](int i, QByteArray* out) {
        if (i >= lines.size()) return false;
        *out = DeCrypt(lines[i]);
        return true;
    };
    QByteArray value, webBase;
    for (int i : {0, 2, 3, 4, 5, 6}) {
        if (!line(i, &value) || ((i == 0 || i == 3) && !IsInteger(value))) {
            LogError(QStringLiteral("InitPages"));
            return data;
        }
        if (i == 6) webBase = value;
    }
    data.WebSearchBase = DecodeFileText(webBase);
    if (line(9, &value))
        data.ServerAddress = DecodeFileText(value);
    else
        data.ServerAddress = QString::fromLatin1(kDefaultServerAddress);
    return data;
}
