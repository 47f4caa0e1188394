// The web remote's call bodies: any bytes as the JSON of any command word, mapped to a command
// line, and a path field resolved inside a save folder. First byte picks the word.
#include "web/WebCommands.h"

#include <QDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QStringList words = WebCommandWords();
    const QString word = words[data[0] % words.size()];
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const WebCommandLine line = MapWebCommand(word, body);
    if (line.Error.isEmpty() && line.Fields.value(0) != word) __builtin_trap();
    if (line.PathField >= 0 && line.PathField < line.Fields.size()) {
        QString error;
        const QString folder = QDir::tempPath() + "/quaver-fuzz-save/";
        const QString path = ResolveWebSavePath(folder, line.Fields[line.PathField], &error);
        // Whatever was sent, a resolved path stays inside the folder.
        if (!path.isEmpty() && !path.startsWith(QDir(folder).absolutePath() + '/'))
            __builtin_trap();
    }
    WebLineObject(QString::fromUtf8(body).split('\t'));
    return 0;
}
