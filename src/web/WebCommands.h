#pragma once
// The web remote's calls are the console's commands: a JSON object of named fields becomes the
// fields of one command line, and each printed line becomes a JSON object of named fields. One
// table per command word and one per line word; the console does every check of the values.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// A call's body may hold at most this much.
inline constexpr qsizetype kMaxWebBodyBytes = 64 * 1024;
// The most rows of a user's file list one files call answers (it asks for 200 when it does not
// say): a list of a million songs as one JSON answer would hold up the program for seconds.
inline constexpr qint64 kMaxWebFilesWindow = 1000;

struct WebCommandLine {
    enum class PathKind {
        None,
        SavePath,   // a local file to save into: resolved inside the save folder
        ListedPath, // a download as the downloads list names it: must be one of those
    };
    QStringList Fields; // the command word first
    int PathField = -1; // index in Fields of the path field, when one was given
    PathKind Path = PathKind::None;
    QString Error;          // the call is refused (400) with this text
    bool Forbidden = false; // the word exists but is not offered on the web (403)
};

// Maps a call of the console word to its command line. The body is a JSON object (or empty for
// no fields) whose values are strings or numbers; a number must be whole and is written in
// decimal. Missing required fields, unknown fields, other types, NUL characters, bodies over
// kMaxWebBodyBytes and unknown words are errors.
WebCommandLine MapWebCommand(const QString& word, const QByteArray& body);

// The command words offered on the web, in the console's order.
QStringList WebCommandWords();

// The page's Settings form, made from the settings registry: {"settings": [{"name", "type",
// "group", "label", "default", "low", "high", "maxlength", "text"}...]} in the console's order;
// low and high for numbers and choices, maxlength for texts that have one, text (the caption's
// number in the language files) where there is one.
QJsonObject WebSettingsForm();

// The JSON object of one printed line, given as its fields (word first): {"type": word, name:
// value...}, numeric fields as numbers when they hold one. A line of an unknown word, or with
// fewer or more fields than its table names, comes as {"type": word, "fields": [...]}.
QJsonObject WebLineObject(const QStringList& fields);

// Resolves a path sent from the browser inside folder (the save folder, ending with '/'): a
// plain file name or a relative path that stays inside it, also once links are followed. Empty
// with a reason for absolute paths, "..", NUL, a path that leaves the folder through a link, or
// one that names a link or a folder.
QString ResolveWebSavePath(const QString& folder, const QString& path, QString* error);
