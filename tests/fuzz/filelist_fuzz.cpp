// A peer's file list: any SharedDB.dat text (and any zip of one) loads within the caps or is
// refused whole, reads the same whatever pieces it comes in, and the files view shows and sorts
// whatever loaded.
#include "transfer/FilesView.h"
#include "transfer/GetUserFileList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small caps, so that inputs the fuzzer makes reach them.
    TFileListCaps::MaxBytes = 64 * 1024;
    TFileListCaps::MaxLines = 500;
    TFileListCaps::MaxLineBytes = 300;
    TFileListCaps::MaxMemoryBytes = 16 * 1024;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    TSongRecords lines;
    TFileListLoad result = LoadFileListText(bytes, &lines);

    // The same text in pieces (cut where its first bytes say) reads the same.
    {
        TSongRecords pieces;
        TFileListReader reader(&pieces);
        const qsizetype step = bytes.isEmpty() ? 1 : 1 + uchar(bytes[0]) % 7;
        for (qsizetype at = 0; at < bytes.size(); at += step)
            reader.Feed(QByteArrayView(bytes).sliced(at, qMin(step, bytes.size() - at)));
        Check(reader.Finish() == result);
        Check(pieces.Lines() == lines.Lines());
    }
    if (result == TFileListLoad::Ok) {
        Check(lines.MemoryBytes() <= TFileListCaps::MaxMemoryBytes);
        for (qsizetype i = 0; i < lines.Count(); ++i)
            Check(lines.Line(i).size() <= TFileListCaps::MaxLineBytes);
    }

    if (bytes.startsWith("PK")) {
        static QTemporaryDir temp;
        const QString zip = temp.path() + "/list.zip";
        QFile f(zip);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(bytes);
            f.close();
            result = LoadFileListZip(zip, &lines);
            // Nothing is unpacked to disk.
            Check(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot) ==
                  QStringList{"list.zip"});
        }
    }
    if (result != TFileListLoad::Ok) {
        Check(lines.Count() == 0);
        return 0;
    }
    Check(lines.Count() <= TFileListCaps::MaxLines);
    for (qsizetype i = 0; i < lines.Count(); ++i)
        Check(!lines.Line(i).contains('\r') && !lines.Line(i).contains('\n'));

    TFilesViewModel view;
    view.Fill(lines);
    Check(view.Count() == lines.Count());
    for (int column = 0; column < 5; ++column)
        view.SortByColumn(column);
    for (int row = 0; row < view.Count() && row < 20; ++row) {
        const QStringList cells = view.RowAt(row);
        Check(cells.size() == 5);
        const int at = FindSongLine(lines, cells[0]);
        Check(at >= 0 && at < lines.Count());
        (void)SourceFromSongLine({"nick", "1.2.3.4", "5000", 6}, lines.Line(at));
    }
    return 0;
}
