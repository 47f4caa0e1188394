/*
 * Converts between the web remote's JSON and the console's text lines, using two static tables. A
 * call's word and JSON body become one command line through CommandTable, where wish has three
 * forms chosen by the body's "action". A printed line becomes a JSON object through LineTable,
 * keyed by its word and its field count, so download has two forms. The settings form and the list
 * of offered words are built from the settings registry and the command table. ResolveWebSavePath
 * first checks a browser path as text, then checks where its nearest existing folder really lies
 * once links are followed.
 */
#include "web/WebCommands.h"

#include "base/SettingsRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace {

using PathKind = WebCommandLine::PathKind;

// Path marks the field whose value MapWebCommand reports through WebCommandLine::Path and
// PathField for checking after the mapping.
struct FieldForm {
    const char* Name;
    bool Required;
    PathKind Path = PathKind::None;
    // Sent when the field is left out: the web asks for a window where the console prints all.
    const char* Default = nullptr;
    // The largest number taken (0: any); a page never asks for a whole list as one answer.
    qint64 Max = 0;
};

// One word may have several entries; one with an Action is chosen only when the body's "action"
// equals it.
struct CommandForm {
    const char* Word;
    const char* Action; // for words whose forms depend on their first field (wish)
    QList<FieldForm> Fields;
    // The fields given travel as name and value, one pair each (set): any of them, in any number.
    bool Pairs = false;
};

// The fields of set: the registry's settings, each optional.
QList<FieldForm> SettingFields() {
    // Each field takes a registry setting's name, in registry order, which is also the order set
    // writes them in.
    QList<FieldForm> fields;
    for (const SettingSpec* spec : SettingsRegistry())
        fields.append({spec->Name, false});
    return fields;
}

// The console's commands in its order, each field named; quit is left out on purpose.
const QList<CommandForm>& CommandTable() {
    // Built once on the first call; WebCommandWords lists the words in this order.
    static const QList<CommandForm> table = {
        {"status", nullptr, {}},
        {"login",
         nullptr,
         {{"nick", true}, {"password", true}, {"connection", true}, {"folder", true}}},
        {"settings", nullptr, {}},
        // Every setting of the registry, by its name.
        {"set", nullptr, SettingFields(), true},
        {"users", nullptr, {}},
        {"rescan", nullptr, {}},
        {"fav", nullptr, {{"action", true}, {"nick", true}}},
        {"favs", nullptr, {}},
        {"portmapping", nullptr, {{"state", true}}},
        {"join", nullptr, {{"channel", true}}},
        {"part", nullptr, {{"channel", true}}},
        {"say", nullptr, {{"text", true}}},
        {"msg", nullptr, {{"nick", true}, {"text", true}}},
        {"sayto", nullptr, {{"channel", true}, {"text", true}}},
        {"channels", nullptr, {}},
        {"conversations", nullptr, {}},
        {"history", nullptr, {{"nick", true}}},
        {"search",
         nullptr,
         {{"query", true},
          {"minBitrate", false},
          {"minFrequency", false},
          {"minSpeed", false},
          {"maxResults", false}}},
        {"stop", nullptr, {}},
        {"searchstate", nullptr, {}},
        {"download", nullptr, {{"n", true}, {"path", false, PathKind::SavePath}}},
        {"getresult",
         nullptr,
         {{"search", true}, {"n", true}, {"path", false, PathKind::SavePath}}},
        {"results", nullptr, {}},
        {"web", nullptr, {{"state", false}}},
        {"buy", nullptr, {{"query", true}}},
        {"wish",
         "add",
         {{"query", true},
          {"minBitrate", false},
          {"minFrequency", false},
          {"minSpeed", false},
          {"auto", true}}},
        {"wish", "remove", {{"n", true}}},
        {"wish", "set", {{"n", true}, {"auto", true}}},
        {"wishes", nullptr, {}},
        {"wishhits", nullptr, {}},
        {"wishget", nullptr, {{"n", true}, {"path", false, PathKind::SavePath}}},
        {"downloads", nullptr, {}},
        {"abort", nullptr, {{"path", true, PathKind::ListedPath}}},
        {"resumelater", nullptr, {{"path", true, PathKind::ListedPath}}},
        {"resume", nullptr, {{"path", true, PathKind::ListedPath}}},
        {"remove", nullptr, {{"path", true, PathKind::ListedPath}}},
        {"clear", nullptr, {}},
        {"uploads", nullptr, {}},
        {"stopupload", nullptr, {{"nick", true}, {"path", true}}},
        {"clearuploads", nullptr, {}},
        {"uploadtotals", nullptr, {}},
        {"limits", nullptr, {{"down", false}, {"up", false}}},
        {"savedir", nullptr, {{"folder", false}}},
        {"browse", nullptr, {{"nick", true}}},
        {"files",
         nullptr,
         {{"nick", true},
          {"first", false, PathKind::None, "1"},
          {"count", false, PathKind::None, "200", kMaxWebFilesWindow}}},
        {"getfile", nullptr, {{"nick", true}, {"n", true}, {"path", false, PathKind::SavePath}}},
    };
    return table;
}

// Names lists a line's fields by position; Numbers names the ones turned into JSON numbers when
// their text is decimal.
struct LineForm {
    const char* Word;
    QList<const char*> Names;
    QList<const char*> Numbers; // the names whose values are numbers
};

// The printed lines, fields named in the console's order.
const QList<LineForm>& LineTable() {
    // Both download rows share a word; WebLineObject tells them apart by field count (four or
    // five).
    static const QList<LineForm> table = {
        {"needlogin", {}, {}},
        {"ready", {"uploadPort", "udpPort"}, {"uploadPort", "udpPort"}},
        {"scan", {"songs", "totalMB"}, {"songs", "totalMB"}},
        {"online", {"count"}, {"count"}},
        {"result",
         {"n", "nick", "file", "size", "kbps", "khz", "folder"},
         {"n", "size", "kbps", "khz"}},
        {"searchstate", {"search", "state", "rows", "query"}, {"search", "rows"}},
        {"download", {"state", "path", "percent", "rate"}, {}},
        {"download", {"state", "path", "percent", "rate", "check"}, {}},
        {"cleared", {"count"}, {"count"}},
        {"upload", {"state", "nick", "path", "done", "size"}, {"done", "size"}},
        {"uploadtotals", {"bytes", "files"}, {"bytes", "files"}},
        {"limits", {"down", "up"}, {"down", "up"}},
        {"savedir", {"folder"}, {}},
        {"setting", {"name", "value"}, {}},
        {"progress", {"path", "size", "percent", "speed", "rate", "timeLeft"}, {"size"}},
        {"uploadprogress", {"nick", "path", "done", "size", "percent", "rate"}, {"done", "size"}},
        {"wishhit",
         {"wish", "nick", "file", "size", "kbps", "khz"},
         {"wish", "size", "kbps", "khz"}},
        {"hit",
         {"n", "wish", "nick", "file", "size", "kbps", "khz"},
         {"n", "wish", "size", "kbps", "khz"}},
        {"wish",
         {"n", "query", "minBitrate", "minFrequency", "minSpeed", "auto"},
         {"n", "minBitrate", "minFrequency", "minSpeed"}},
        {"files", {"nick", "count"}, {"count"}},
        {"file", {"nick", "n", "name", "size", "kbps", "hz", "mode"}, {"n", "size", "kbps", "hz"}},
        {"message", {"from", "text"}, {}},
        {"chat", {"channel", "text"}, {}},
        {"channel", {"channel", "state"}, {}},
        {"conversation", {"nick", "unread"}, {"unread"}},
        {"history", {"nick", "time", "direction", "route", "text"}, {}},
        {"ping", {"nick", "ms"}, {"ms"}},
        {"portmap", {"protocol", "localPort", "external", "method", "text"}, {"localPort"}},
        {"portmapping", {"state"}, {}},
        {"reach", {"protocol", "port", "reachable"}, {"port"}},
        {"status",
         {"nick", "users", "songs", "totalMB", "uploadPort", "udpPort"},
         {"users", "songs", "totalMB", "uploadPort", "udpPort"}},
        {"user",
         {"nick", "ip", "port", "songs", "mb", "connection", "ping"},
         {"port", "songs", "mb", "ping"}},
        {"fav",
         {"nick", "ip", "port", "songs", "mb", "connection", "ping"},
         {"port", "songs", "mb", "ping"}},
        {"web", {"state"}, {}},
        {"tell", {"text"}, {}},
        {"ask", {"text", "answer"}, {}},
        {"error", {"text"}, {}},
        {"end", {"list"}, {}},
    };
    return table;
}

// Whole decimal numbers only (an empty ping stays a string), as the console writes them.
bool IsDecimal(const QString& text) {
    // "-" and "" are refused, "-12" and "40" pass, and "1.5" is refused. At most 18 characters
    // means at most 18 digits, so toLongLong cannot overflow.
    qsizetype i = text.startsWith('-') ? 1 : 0;
    if (i >= text.size() || text.size() > 18) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A field's value as console text; empty with *error set when its type is not taken.
QString FieldText(const QString& name, const QJsonValue& value, QString* error) {
    if (value.isString()) {
        const QString text = value.toString();
        // The text still comes back alongside the error; every caller checks the error first.
        if (text.contains(QChar(0))) *error = name + ": NUL is not allowed";
        return text;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers an IEEE double holds exactly; the console takes no fractions.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) {
            *error = name + ": a whole number is needed";
            return QString();
        }
        return QString::number(qint64(d));
    }
    *error = name + ": a string or a number is needed";
    return QString();
}

} // namespace

QJsonObject WebSettingsForm() {
    QJsonArray settings;
    // One object per setting in registry order. Numbers and choices carry low and high, other
    // types carry maxlength only when High is positive, and text only when TextNo is positive.
    for (const SettingSpec* spec : SettingsRegistry()) {
        QJsonObject o{{"name", QString::fromLatin1(spec->Name)},
                      {"type", SettingTypeName(spec->Type)},
                      {"group", QString::fromLatin1(spec->Group)},
                      {"label", QString::fromUtf8(spec->Label)},
                      {"default", QString::fromLatin1(spec->Default)}};
        if (spec->Type == SettingType::Number || spec->Type == SettingType::Choice) {
            o.insert("low", spec->Low);
            o.insert("high", spec->High);
        } else if (spec->High > 0) {
            o.insert("maxlength", spec->High);
        }
        if (spec->TextNo > 0) o.insert("text", spec->TextNo);
        settings.append(o);
    }
    return {{"settings", settings}};
}

QStringList WebCommandWords() {
    QStringList words;
    for (const CommandForm& c : CommandTable())
        if (!words.contains(QLatin1String(c.Word))) words << QString::fromLatin1(c.Word);
    return words;
}

WebCommandLine MapWebCommand(const QString& word, const QByteArray& body) {
    WebCommandLine out;
    // quit is refused before the body is read, so even a malformed body gets the 403 answer.
    if (word == QLatin1String("quit")) {
        out.Forbidden = true;
        out.Error = QStringLiteral("quit is not offered on the web");
        return out;
    }
    if (body.size() > kMaxWebBodyBytes) {
        out.Error = QStringLiteral("body too large: at most 65536 bytes");
        return out;
    }
    QJsonObject object;
    // An empty or whitespace-only body means no fields; JSON that is not an object, such as an
    // array, is refused.
    if (!body.trimmed().isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            out.Error = QStringLiteral("the body must be a JSON object");
            return out;
        }
        object = doc.object();
    }

    const CommandForm* form = nullptr;
    bool wordKnown = false;
    // A word without Action takes its first entry. For wish, the first entry whose action matches
    // is taken; a known word with no matching action gets the action error.
    for (const CommandForm& c : CommandTable()) {
        if (word != QLatin1String(c.Word)) continue;
        wordKnown = true;
        if (!c.Action || object.value("action") == QLatin1String(c.Action)) {
            form = &c;
            break;
        }
    }
    if (!wordKnown) {
        out.Error = "unknown command: " + word;
        return out;
    }
    if (!form) {
        out.Error = word + ": action must be add, remove or set";
        return out;
    }

    QStringList names;
    // Only action (for forms that have one) and the form's own field names are accepted;
    // {"nick":"x"} sent to status is refused.
    if (form->Action) names << QStringLiteral("action");
    for (const FieldForm& f : form->Fields)
        names << QString::fromLatin1(f.Name);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!names.contains(it.key())) {
            out.Error = word + ": unknown field " + it.key();
            return out;
        }
    }

    out.Fields << word;
    // Pairs go out in table order, not body order, and only for keys present. A JSON null is not
    // skipped here and fails in FieldText as neither string nor number.
    if (form->Pairs) {
        for (const FieldForm& f : form->Fields) {
            const QString name = QString::fromLatin1(f.Name);
            const QJsonValue value = object.value(name);
            if (value.isUndefined()) continue;
            QString error;
            const QString text = FieldText(name, value, &error);
            if (!error.isEmpty()) {
                out.Error = word + ": " + error;
                return out;
            }
            out.Fields << name << text;
        }
        // A set naming no setting leaves only the word in Fields and is refused.
        if (out.Fields.size() == 1) out.Error = word + ": name at least one setting";
        return out;
    }
    // The action follows the word, so the console reads "wish add ...".
    if (form->Action) out.Fields << QString::fromLatin1(form->Action);
    // A field left out before one that is given travels empty, which the console reads as left
    // out; the ones after the last given are not written at all.
    QStringList values;
    // last is the index of the final field to be written; everything after it is cut off.
    int last = -1;
    for (int i = 0; i < form->Fields.size(); ++i) {
        const FieldForm& f = form->Fields[i];
        const QString name = QString::fromLatin1(f.Name);
        const QJsonValue value = object.value(name);
        // null counts as left out, the same as an absent key.
        if (value.isUndefined() || value.isNull()) {
            if (f.Required) {
                out.Error = word + ": " + name + " is missing";
                return out;
            }
            // A default counts as given, so the fields before it are written. files {"nick":"a"}
            // becomes files a 1 200.
            if (f.Default) {
                values << QString::fromLatin1(f.Default);
                last = i;
                continue;
            }
            values << QString();
            continue;
        }
        QString error;
        const QString text = FieldText(name, value, &error);
        if (!error.isEmpty()) {
            out.Error = word + ": " + error;
            return out;
        }
        // Only decimal text up to Max passes; "1001" for count is refused, and "abc" is refused
        // too.
        if (f.Max > 0 && (!IsDecimal(text) || text.toLongLong() > f.Max)) {
            out.Error =
                word + ": " + name + " must be a whole number of at most " + QString::number(f.Max);
            return out;
        }
        // An empty path is a path left out (the save dialog's answer).
        if (f.Path == PathKind::SavePath && text.isEmpty()) {
            values << QString();
            continue;
        }
        values << text;
        last = i;
        if (f.Path != PathKind::None) {
            out.Path = f.Path;
            // Fields already holds the word (and action), and each earlier field pushed exactly
            // one value. For download {"n":3,"path":"a.mp3"} this gives Fields download, 3, a.mp3
            // and PathField 1+1 = 2.
            out.PathField = int(out.Fields.size()) + i;
        }
    }
    // search {"query":"q","minSpeed":5} gives values q, "", "", 5, "" with last 3, so the line is
    // search q "" "" 5.
    out.Fields << values.mid(0, last + 1);
    return out;
}

QJsonObject WebLineObject(const QStringList& fields) {
    QJsonObject object;
    // An empty field list yields an empty type and matches no table row.
    const QString word = fields.value(0);
    object.insert(QStringLiteral("type"), word);
    const qsizetype count = fields.size() - 1;
    for (const LineForm& form : LineTable()) {
        // A row applies only when both its word and its exact field count match.
        if (word != QLatin1String(form.Word) || form.Names.size() != count) continue;
        for (qsizetype i = 0; i < count; ++i) {
            const QString name = QString::fromLatin1(form.Names[i]);
            const QString& value = fields[i + 1];
            bool number = false;
            for (const char* n : form.Numbers)
                number = number || name == QLatin1String(n);
            // Numeric fields become doubles only when their text is decimal, so an empty ping
            // stays a string.
            if (number && IsDecimal(value))
                object.insert(name, double(value.toLongLong()));
            else
                object.insert(name, value);
        }
        return object;
    }
    // An unmatched line keeps its raw fields after the word, in order.
    object.insert(QStringLiteral("fields"), QJsonArray::fromStringList(fields.mid(1)));
    return object;
}

QString ResolveWebSavePath(const QString& folder, const QString& path, QString* error) {
    // Every refusal sets *error and returns an empty path.
    auto refuse = [error](const QString& why) {
        *error = why;
        return QString();
    };
    if (path.contains(QChar(0))) return refuse(QStringLiteral("path: NUL is not allowed"));
    if (path.isEmpty()) return refuse(QStringLiteral("path is empty"));
    // A leading slash or backslash, an absolute path, or a drive form such as "C:x" is refused.
    if (QDir::isAbsolutePath(path) || path.startsWith('/') || path.startsWith('\\') ||
        (path.size() > 1 && path[1] == ':'))
        return refuse(QStringLiteral("path must be relative to the save folder"));
    // Only '/' separates parts and empty parts drop out, so "a//b.mp3" becomes a/b.mp3.
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return refuse(QStringLiteral("path may not hold . or .."));
    }
    // A trailing slash or a path of slashes only names no file.
    if (parts.isEmpty() || path.endsWith('/'))
        return refuse(QStringLiteral("path must name a file"));

    const QString base = QDir(folder).absolutePath();
    const QString target = QDir::cleanPath(base + '/' + parts.join('/'));
    // Requiring base plus '/' keeps the target strictly inside the folder, never equal to it or a
    // sibling such as "base2".
    if (!target.startsWith(base + '/'))
        return refuse(QStringLiteral("path leaves the save folder"));

    // A link on the way (or at the end) may lead anywhere: what is there must be inside the save
    // folder as the file system sees it.
    const QString canonicalBase = QFileInfo(base).canonicalFilePath();
    if (canonicalBase.isEmpty()) return refuse(QStringLiteral("the save folder does not exist"));
    const QFileInfo file(target);
    // Only the last part is checked here as a link or folder; links along the way are handled
    // below.
    if (file.isSymLink()) return refuse(QStringLiteral("path names a link"));
    if (file.isDir()) return refuse(QStringLiteral("path names a folder"));
    QString existing = file.absolutePath();
    // Climbs to the nearest existing ancestor without going above base; that ancestor is then
    // canonicalized and must equal the canonical base or lie under it.
    while (!QFileInfo::exists(existing) && existing.size() > base.size())
        existing = QFileInfo(existing).absolutePath();
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty() ||
        (canonical != canonicalBase && !canonical.startsWith(canonicalBase + '/')))
        return refuse(QStringLiteral("path leaves the save folder"));
    // The path returned is the cleaned absolute path, not the canonical one.
    return target;
}
