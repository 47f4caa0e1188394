/*
 * Converts wishes to and from their settings lines and reads or writes the whole Wishlist section
 * through TIniFile. Load tries keys 1 to MaxWishes and skips any line FromLine rejects, so later
 * wishes move up. Save then writes them under consecutive numbers and deletes the keys left over.
 * Each wish's Fetched list is stored next to it as comma-separated 16-digit hex keys.
 */
#include "search/Wishlist.h"

#include "base/IniFile.h"

#include <QCryptographicHash>
#include <QStringList>

namespace {

// The text is trimmed and must parse fully as an int within low..high inclusive; on failure *out
// is left untouched.
bool NumberIn(const QString& text, int low, int high, int* out) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < low || value > high) return false;
    *out = value;
    return true;
}

QString FetchedKey(int number) {
    return QStringLiteral("Fetched%1").arg(number);
}

} // namespace

QString TWish::Line() const {
    return QStringList{Query, QString::number(MinBitrate), QString::number(MinFrequencyKHz),
                       QString::number(MinSpeed),
                       AutoDownload ? QStringLiteral("auto") : QStringLiteral("manual")}
        .join('\t');
}

bool TWish::FromLine(const QString& line, TWish* wish) {
    QStringList fields = line.split('\t');
    if (fields.size() < 5) return false;
    TWish w;
    // Fields are taken from the end, so a query that holds TABs itself is rebuilt by the join
    // below: "a\tb\t128\t44\t0\tauto" gives the query "a\tb".
    const QString mode = fields.takeLast().trimmed();
    if (mode != "auto" && mode != "manual") return false;
    w.AutoDownload = mode == "auto";
    if (!NumberIn(fields.takeLast(), 0, 9, &w.MinSpeed)) return false;
    if (!NumberIn(fields.takeLast(), 0, 255, &w.MinFrequencyKHz)) return false;
    if (!NumberIn(fields.takeLast(), 0, 256, &w.MinBitrate)) return false;
    w.Query = fields.join('\t');
    if (w.Query.trimmed().isEmpty()) return false;
    *wish = w;
    return true;
}

// SHA-1 of name, TAB, size, cut to 8 bytes and hex-encoded into 16 characters. The TAB keeps
// "ab"+"1" apart from "a"+"b1"; 100 kept keys with commas take 1699 bytes.
QByteArray TWish::FetchKey(QByteArrayView fileName, QByteArrayView size) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(fileName);
    hash.addData(QByteArrayView("\t"));
    hash.addData(size);
    return hash.result().left(8).toHex();
}

TWishlistSettings TWishlistSettings::Load(const TIniFile& store) {
    TWishlistSettings s;
    for (int n = 1; n <= MaxWishes; ++n) {
        TWish wish;
        if (!TWish::FromLine(store.ReadString(Section, QString::number(n), QString()), &wish))
            continue;
        for (const QString& key :
             store.ReadString(Section, FetchedKey(n), QString()).split(',', Qt::SkipEmptyParts))
            wish.Fetched << key.trimmed().toLatin1();
        s.Wishes << wish;
    }
    // A missing or malformed date gives an invalid QDate, and a negative stored count is read as
    // 0.
    s.AutoDay = QDate::fromString(store.ReadString(Section, "AutoDay", QString()), Qt::ISODate);
    s.AutoCount = qMax(0, store.ReadInteger(Section, "AutoCount", 0));
    return s;
}

void TWishlistSettings::Save(TIniFile& store) const {
    for (int n = 1; n <= MaxWishes; ++n) {
        const QString key = QString::number(n);
        // Removing the keys past the list keeps Load from reading removed wishes or their Fetched
        // lists back.
        if (n > Wishes.size()) {
            store.DeleteKey(Section, key);
            store.DeleteKey(Section, FetchedKey(n));
            continue;
        }
        const TWish& wish = Wishes[n - 1];
        store.WriteString(Section, key, wish.Line());
        // Only the newest MaxFetchedKept keys are written; older ones are cut from the front.
        const QList<QByteArray> kept =
            wish.Fetched.mid(qMax(0, int(wish.Fetched.size()) - MaxFetchedKept));
        if (kept.isEmpty())
            store.DeleteKey(Section, FetchedKey(n));
        else
            store.WriteString(Section, FetchedKey(n), QString::fromLatin1(kept.join(',')));
    }
    // An invalid day is written as an empty value, which Load turns back into an invalid QDate.
    store.WriteString(Section, "AutoDay",
                      AutoDay.isValid() ? AutoDay.toString(Qt::ISODate) : QString());
    store.WriteInteger(Section, "AutoCount", AutoCount);
}
