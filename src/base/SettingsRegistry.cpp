/*
 * Builds the list of setting entries and derives the lookup, the value check and the README table
 * from their fields. SettingsRegistry keeps one function-local static list, built on first call;
 * its order is the order FindSetting searches and the table prints. SettingValueProblem and
 * SettingNumber read a number the same way, trimmed and then decimal, so a value the check passes
 * is read the same by SettingNumber.
 */
#include "base/SettingsRegistry.h"

const QList<const SettingSpec*>& SettingsRegistry() {
    // The initialisation of a function-local static runs once, even with several threads calling
    // at once.
    static const QList<const SettingSpec*> all = {
        &Setting::Nick,    &Setting::Password,  &Setting::Connection,  &Setting::SharedFolder,
        &Setting::SaveDir, &Setting::Downloads, &Setting::Uploads,     &Setting::DownLimit,
        &Setting::UpLimit, &Setting::Ping,      &Setting::PortMapping, &Setting::Notices,
    };
    return all;
}

const SettingSpec* FindSetting(const QString& name) {
    // An exact, case-sensitive match on the entry's Name, so "Nick" finds nothing while "nick"
    // finds the nick entry.
    for (const SettingSpec* s : SettingsRegistry())
        if (name == QLatin1String(s->Name)) return s;
    return nullptr;
}

int SettingNumber(const QString& value) {
    // toInt gives 0 for text that is not a number, which is why this follows SettingValueProblem;
    // " 5 " gives 5.
    return value.trimmed().toInt();
}

QString SettingValueProblem(const SettingSpec& spec, const QString& value) {
    const QString name = QString::fromLatin1(spec.Name);
    switch (spec.Type) {
    case SettingType::Number:
    case SettingType::Choice: {
        bool ok = false;
        // Decimal only, so "0x5" is refused. Example: downloads set to "11" gives "downloads needs
        // a number of slots from 1 to 10".
        const int number = value.trimmed().toInt(&ok);
        if (ok && number >= spec.Low && number <= spec.High) return QString();
        return name + " needs " + QString::fromLatin1(spec.Needs) + " from " +
               QString::number(spec.Low) + " to " + QString::number(spec.High);
    }
    case SettingType::Switch:
        // Compared untrimmed, so " 1" is refused while "1" passes.
        if (value == QLatin1String("0") || value == QLatin1String("1")) return QString();
        return name + " needs 0 or 1";
    case SettingType::Text:
    case SettingType::Secret:
    case SettingType::Folder:
        // These types pass any value here; High, the longest a form takes for Text and Secret, is
        // not checked.
        break;
    }
    return QString();
}

QString SettingTypeName(SettingType type) {
    switch (type) {
    case SettingType::Text:
        return QStringLiteral("text");
    case SettingType::Secret:
        return QStringLiteral("secret");
    case SettingType::Folder:
        return QStringLiteral("folder");
    case SettingType::Number:
        return QStringLiteral("number");
    case SettingType::Choice:
        return QStringLiteral("choice");
    case SettingType::Switch:
        return QStringLiteral("switch");
    }
    return QString();
}

QString SettingsReadmeTable() {
    QString out = QStringLiteral("| name | kept in | type | default | caption | applied by |\n"
                                 "|---|---|---|---|---|---|\n");
    for (const SettingSpec* s : SettingsRegistry()) {
        QString type = SettingTypeName(s->Type);
        if (s->Type == SettingType::Number || s->Type == SettingType::Choice)
            type += ' ' + QString::number(s->Low) + ".." + QString::number(s->High);
        else if (s->Type == SettingType::Switch)
            type += QStringLiteral(" 0 or 1");
        // An empty Default prints as the word empty; any other is put in backticks, "`3`".
        const QString def =
            *s->Default ? '`' + QString::fromLatin1(s->Default) + '`' : QStringLiteral("empty");
        // Name, Section and Key are read as Latin-1, Label and Applies as UTF-8. The downloads row
        // comes out as "| `downloads` | `General_Options` `MaxSimDownloadsIndex` | number 1..10 |
        // `3` | Downloads at once | ...".
        out += "| `" + QString::fromLatin1(s->Name) + "` | `" + QString::fromLatin1(s->Section) +
               "` `" + QString::fromLatin1(s->Key) + "` | " + type + " | " + def + " | " +
               QString::fromUtf8(s->Label) + " | " + QString::fromUtf8(s->Applies) + " |\n";
    }
    return out;
}
