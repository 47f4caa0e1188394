/*
 * Exercises the archive service end to end. Archives are written from files, from memory and from
 * a streamed entry that can reuse the deflated pieces of an earlier archive, then unpacked under
 * size and count limits. The results are cross-checked with the external unzip and zipinfo tools.
 * Hostile archives are built directly with libzip, so that names, Unix modes and declared sizes
 * can be whatever a test needs. Unpacking tests work inside a Box, whose parent folder is listed
 * afterwards to catch anything written outside the destination. Each test makes its own temporary
 * folders and shares no state with the others.
 */
#include "library/ZipService.h"
#include "library/StreamedEntry.h"

#include "common/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <QtEndian>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

namespace {

using ZipService::MemoryEntry;
using ZipService::UnpackLimits;

// Runs a program and returns its standard output; exit code in *code.
QByteArray RunTool(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.start(program, args);
    // The code pointer is optional. A program still running after 60 seconds is not waited for any
    // longer, and whatever output it gave so far is returned.
    p.waitForFinished(60000);
    if (code) *code = p.exitCode();
    return p.readAllStandardOutput();
}

// Fills every byte from the shared generator, so the data barely compresses and differs from run
// to run.
QByteArray RandomBytes(int size) {
    QByteArray b(size, Qt::Uninitialized);
    for (char& c : b)
        c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// A hand-made archive, as a hostile peer or server could send it: names and attributes are
// whatever the test asks for.
struct RawEntry {
    // Kept as raw bytes, so a name may hold separators, drive letters or '..'.
    QByteArray name;
    QByteArray data;
    quint32 unixMode = 0; // file type and permissions, 0 for none recorded
};

// Builds a whole archive in memory with libzip, each entry deflated at level 9, and returns its
// bytes. An entry that cannot be added is reported as a test failure, but the build goes on.
QByteArray CraftArchive(const QList<RawEntry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    // Keeps the buffer source alive past zip_close, which would otherwise release it, so that the
    // finished bytes can be read back below.
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const RawEntry& e : entries) {
        zip_source_t* s = zip_source_buffer(za, e.data.constData(), e.data.size(), 0);
        // Names ending in '/' become directory entries, and ZIP_FL_ENC_RAW stores the name bytes
        // as given.
        zip_int64_t idx = e.name.endsWith('/')
                              ? zip_dir_add(za, e.name.constData(), ZIP_FL_ENC_RAW)
                              : zip_file_add(za, e.name.constData(), s, ZIP_FL_ENC_RAW);
        // zip_dir_add takes no data, so the unused buffer source is freed here; zip_file_add has
        // taken ownership of the others.
        if (e.name.endsWith('/')) zip_source_free(s);
        EXPECT_GE(idx, 0) << e.name.constData() << ": " << zip_strerror(za);
        if (idx >= 0 && e.unixMode)
            zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
        if (idx >= 0) zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 9);
    }
    EXPECT_EQ(zip_close(za), 0);
    // After closing, the source holds the finished archive: its size comes from zip_source_stat,
    // and the bytes are read in one call.
    zip_source_open(src);
    zip_stat_t st;
    zip_source_stat(src, &st);
    QByteArray out(qsizetype(st.size), Qt::Uninitialized);
    zip_source_read(src, out.data(), st.size);
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&err);
    return out;
}

// Sets the uncompressed size of the first entry in both its local and its central header, so
// the archive stays consistent but lies about how much comes out.
void PatchDeclaredSize(QByteArray& zip, quint32 size) {
    // Writes the size as four little-endian bytes; for example, 100 becomes 64 00 00 00.
    auto put = [&](qsizetype at) {
        for (int i = 0; i < 4; ++i)
            zip[at + i] = char((size >> (8 * i)) & 0xFF);
    };
    // The local header of the first entry starts the archive and holds the uncompressed size at
    // offset 22.
    ASSERT_TRUE(zip.startsWith("PK\x03\x04"));
    put(22);
    // The first central directory record belongs to the first entry, and its uncompressed size
    // sits 24 bytes after the signature.
    const qsizetype central = zip.indexOf(QByteArray("PK\x01\x02", 4));
    ASSERT_GT(central, 0);
    put(central + 24);
}

// Lists every entry, hidden and system ones included, sorted by name, so no stray temporary, link
// or pipe goes unseen.
QStringList Listing(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(ZipService, RoundTripCheckedWithUnzip) {
    TempFolder tmp;
    const QByteArray text = QByteArray("line one\r\nline two\r\n").repeated(500);
    const QByteArray binary = RandomBytes(100000);
    const QString a = tmp.Write("src/SharedDB.dat", text);
    const QString b = tmp.Write("src/deep/sub/blob.bin", binary);
    const QString zipPath = tmp.File("out.zip");
    QString error;
    ASSERT_TRUE(ZipService::WriteArchive(zipPath, {a, b}, 9, &error)) << error.toStdString();

    // Only the base names, no folder entries.
    int code = -1;
    // -Z1 prints one entry name per line in archive order, so the order of the inputs must be kept
    // too.
    EXPECT_EQ(RunTool("unzip", {"-Z1", zipPath}, &code), "SharedDB.dat\nblob.bin\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(RunTool("unzip", {"-p", zipPath, "SharedDB.dat"}), text);
    EXPECT_EQ(RunTool("unzip", {"-p", zipPath, "blob.bin"}), binary);
    RunTool("unzip", {"-tq", zipPath}, &code);
    EXPECT_EQ(code, 0);
    // zipinfo -v reports the method of each entry. Two 'deflated' lines and the 'maximum' sub-type
    // show that level 9 reached both entries.
    const QByteArray details = RunTool("zipinfo", {"-v", zipPath});
    EXPECT_EQ(details.count("compression method:                             deflated"), 2)
        << details.constData();
    EXPECT_TRUE(details.contains("compression sub-type (deflation):               maximum"));

    const QString dest = tmp.Path() + "dest/";
    QDir().mkpath(dest);
    QStringList written;
    // Unpack reports the written names in archive order; the default limits admit these roughly
    // 110 000 bytes.
    EXPECT_TRUE(ZipService::Unpack(zipPath, dest, UnpackLimits{}, false, &written, &error));
    EXPECT_EQ(written, QStringList({"SharedDB.dat", "blob.bin"}));
    EXPECT_EQ(ReadFileBytes(dest + "SharedDB.dat"), text);
    EXPECT_EQ(ReadFileBytes(dest + "blob.bin"), binary);
}

TEST(ZipService, ArchivesMadeByZipAreUnpacked) {
    TempFolder tmp;
    tmp.Write("in/users.txt", "ann|1.2.3.4\r\n");
    QProcess zip;
    // Running from inside the folder names the entry users.txt with no folder part, since the
    // unpacker takes only single-component names.
    zip.setWorkingDirectory(tmp.Path() + "in");
    zip.start("zip", {"-q", "-9", tmp.File("reply.zip"), "users.txt"});
    ASSERT_TRUE(zip.waitForFinished(30000));
    ASSERT_EQ(zip.exitCode(), 0);
    QDir().mkpath(tmp.Path() + "out");
    EXPECT_TRUE(
        ZipService::Unpack(tmp.File("reply.zip"), tmp.Path() + "out", UnpackLimits{}, false));
    EXPECT_EQ(ReadFileBytes(tmp.File("out/users.txt")), "ann|1.2.3.4\r\n");
}

TEST(ZipService, MemoryArchivesAtEveryLevelRoundTrip) {
    const QByteArray data = QByteArray("abcabcabc").repeated(1000);
    // Level 0 stores entries uncompressed and the others deflate. Each level gets its own folder,
    // so files left by an earlier level cannot satisfy the checks.
    for (int level : {0, 1, 6, 9}) {
        TempFolder tmp;
        QString error;
        const QByteArray zip =
            ZipService::BuildArchive({{"a.txt", data}, {"empty.txt", {}}}, level, &error);
        ASSERT_FALSE(zip.isEmpty()) << level << error.toStdString();
        QStringList written;
        EXPECT_TRUE(ZipService::UnpackBytes(zip, tmp.Path(), UnpackLimits{}, false, &written))
            << level;
        EXPECT_EQ(written, QStringList({"a.txt", "empty.txt"}));
        EXPECT_EQ(ReadFileBytes(tmp.File("a.txt")), data);
        // An entry with no content still yields a file on disk.
        EXPECT_TRUE(QFileInfo(tmp.File("empty.txt")).isFile());
    }
}

// An entry deflated while it is fed, in pieces that do not fall on the hand-over steps: unzip
// tests it, libzip reads it back, and it is as small as libzip's own at the same level.
TEST(ZipService, StreamedEntryRoundTrips) {
    // With fixed seed 5, the generated text and the piece sizes below are the same on every run.
    QRandomGenerator rng(5);
    QByteArray data;
    while (data.size() < 700 * 1024)
        data += "\\home\\ann\\Music\\Song " + QByteArray::number(rng.bounded(100000)) +
                ".mp3\t" + QByteArray::number(rng.generate()) + "\t128\t44100\tStereo\r\n";
    // The empty content checks an entry that is finished without any Feed call.
    for (const QByteArray& content : {data, QByteArray()}) {
        ZipService::TStreamedEntry entry("SharedDB.dat", 9);
        for (qsizetype at = 0; at < content.size();) {
            // Piece sizes are drawn from 1 to 39 999 bytes and clipped to what is left.
            const qsizetype n = qMin<qsizetype>(content.size() - at, rng.bounded(1, 40000));
            entry.Feed(QByteArrayView(content).sliced(at, n));
            at += n;
        }
        EXPECT_EQ(entry.Fed(), content.size());
        QString error;
        const QByteArray zip = entry.Finish(&error);
        ASSERT_FALSE(zip.isEmpty()) << error.toStdString();
        TempFolder tmp;
        const QString path = tmp.Write("SharedDB.zip", zip);
        int code = -1;
        RunTool("unzip", {"-tq", path}, &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(RunTool("unzip", {"-p", path, "SharedDB.dat"}), content);
        EXPECT_TRUE(ZipService::ArchiveHolds(path, "SharedDB.dat", content));
        const QByteArray reference = ZipService::BuildArchive({{"SharedDB.dat", content}}, 9);
        // The streamed archive may be at most 1% plus 64 bytes larger than libzip's. For example,
        // against a 100 000-byte reference it may reach 101 064 bytes.
        EXPECT_LE(zip.size(), reference.size() + reference.size() / 100 + 64);
    }
    // What cannot be a plain entry gives no archive, and says why.
    for (const auto& [name, level] :
         std::initializer_list<std::pair<QByteArray, int>>{{"../x", 9}, {"a.dat", 0}, {"a.dat", 10}}) {
        ZipService::TStreamedEntry entry(name, level);
        entry.Feed("abc");
        QString error;
        EXPECT_TRUE(entry.Finish(&error).isEmpty()) << name.constData() << level;
        EXPECT_FALSE(error.isEmpty());
    }
}

// An archive that takes the unchanged pieces of the one before is the one deflated afresh, byte
// for byte, however the change moved the text and whether the text came in parts or whole: only
// the pieces around the change are new.
TEST(ZipService, StreamedEntryReusesUnchangedPiecesOfTheArchiveBefore) {
    QRandomGenerator rng(7);
    QByteArray before;
    while (before.size() < 900 * 1024)
        before += "\\home\\ann\\Music\\Song " + QByteArray::number(rng.bounded(100000)) + ".mp3\t" +
                  QByteArray::number(rng.generate()) + "\t128\t44100\tStereo\r\n";
    // Builds one archive, hands back its pieces and returns only the deflated bytes. The local
    // header is 30 bytes plus the 12-byte name, and the compressed size is read from its offset
    // 18.
    auto build = [](const QByteArray& content,
                    std::shared_ptr<const ZipService::TDeflatedPieces> reuse,
                    std::shared_ptr<const ZipService::TDeflatedPieces>* pieces, bool whole) {
        ZipService::TStreamedEntry entry("SharedDB.dat", 9, std::move(reuse));
        if (whole)
            entry.FeedWhole(content);
        else
            entry.Feed(content);
        const QByteArray zip = entry.Finish();
        *pieces = entry.Pieces();
        // The deflated data, without the headers and their time of day.
        const quint32 size = qFromLittleEndian<quint32>(zip.constData() + 18);
        return zip.mid(30 + 12, size);
    };
    std::shared_ptr<const ZipService::TDeflatedPieces> first;
    // The first archive, made without reuse, supplies the pieces that every variant below may take
    // over.
    build(before, nullptr, &first, false);
    ASSERT_NE(first, nullptr);
    // More than five pieces are required, so that unchanged ones can be told apart from the few
    // around an edit.
    ASSERT_GT(first->ByKey.size(), 5u);
    EXPECT_EQ(first->Text, before);

    const QByteArray added = "\\home\\ann\\Music\\added.mp3\t3000\t128\t44100\tStereo\r\n";
    // middle is the start of the first line that begins after the halfway point.
    const qsizetype middle = before.indexOf("\r\n", before.size() / 2) + 2;
    QByteArray inserted = before;
    inserted.insert(middle, added);
    QByteArray removed = before;
    // Removes that whole line, its CR LF included.
    removed.remove(middle, before.indexOf("\r\n", middle) + 2 - middle);
    QByteArray firstChanged = before;
    // Changes a byte in the very first line, so no piece lies before the edit.
    firstChanged[2] = 'H';
    const QByteArray appended = before + added;
    // Keeps the same length but has no line ends at all.
    const QByteArray noLineEnds = QByteArray(before).replace("\r\n", "  ");
    for (const QByteArray& after :
         {inserted, removed, before, QByteArray(), firstChanged, appended, noLineEnds}) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(testing::Message() << after.size() << (whole ? " whole" : " in parts"));
            std::shared_ptr<const ZipService::TDeflatedPieces> reused, fresh;
            const QByteArray withReuse = build(after, first, &reused, whole);
            // Reuse must not change the output: the deflated bytes equal those made without any
            // earlier pieces.
            EXPECT_EQ(withReuse, build(after, nullptr, &fresh, whole));
            EXPECT_EQ(reused->Text, after);
            qsizetype common = 0;
            // Counts the new archive's pieces whose key was already among the first archive's.
            for (const auto& piece : reused->ByKey)
                common += first->ByKey.count(piece.first);
            if (!after.isEmpty() && after != noLineEnds)
                EXPECT_GE(common + 3, qsizetype(reused->ByKey.size()));
            // The pieces of an archive that took pieces over serve the next one as well. (Text
            // without line ends is cut where the bytes happened to arrive: not compared.)
            QByteArray next = after;
            // A second edit, a third of the way in and built from the reused pieces, must again
            // match a fresh build.
            next.insert(next.size() / 3, added);
            std::shared_ptr<const ZipService::TDeflatedPieces> again;
            if (after != noLineEnds)
                EXPECT_EQ(build(next, reused, &again, whole), build(next, nullptr, &fresh, whole));

            TempFolder tmp;
            // The same reusing build is written as a file and checked by unzip for integrity and
            // content.
            ZipService::TStreamedEntry entry("SharedDB.dat", 9, first);
            if (whole)
                entry.FeedWhole(after);
            else
                entry.Feed(after);
            const QString path = tmp.Write("SharedDB.zip", entry.Finish());
            int code = -1;
            RunTool("unzip", {"-tq", path}, &code);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(RunTool("unzip", {"-p", path, "SharedDB.dat"}), after);
        }
    }
}

TEST(ZipService, ArchiveWithoutEntriesIsValid) {
    TempFolder tmp;
    const QByteArray zip = ZipService::BuildArchive({}, 9);
    // 22 bytes is the end-of-central-directory record alone, with no entry headers before it.
    ASSERT_EQ(zip.size(), 22);
    const QString path = tmp.Write("empty.zip", zip);
    QStringList written;
    EXPECT_TRUE(ZipService::Unpack(path, tmp.Path(), UnpackLimits{}, false, &written));
    EXPECT_TRUE(written.isEmpty());
}

TEST(ZipService, WritingRefusesWhatCannotBeAPlainEntry) {
    TempFolder tmp;
    EXPECT_TRUE(ZipService::BuildArchive({{"../x", "a"}}, 9).isEmpty());
    // Duplicate entry names are refused.
    EXPECT_TRUE(ZipService::BuildArchive({{"a", "1"}, {"a", "2"}}, 9).isEmpty());
    // Level 10 is refused, while levels 0, 1, 6 and 9 work in the tests above.
    EXPECT_TRUE(ZipService::BuildArchive({{"a", "1"}}, 10).isEmpty());
    // A missing input file fails the whole write and leaves nothing at the target path.
    EXPECT_FALSE(ZipService::WriteArchive(tmp.File("x.zip"), {tmp.File("missing")}, 9));
    EXPECT_FALSE(QFileInfo::exists(tmp.File("x.zip")));
}

TEST(ZipService, WritingReplacesTheOldArchiveWhole) {
    TempFolder tmp;
    const QString path = tmp.File("SharedDB.zip");
    ASSERT_TRUE(ZipService::WriteMemoryArchive(path, {{"SharedDB.dat", "old\r\n"}}, 9));
    // The second write replaces the first archive wholly rather than adding an entry beside the
    // old one.
    ASSERT_TRUE(ZipService::WriteMemoryArchive(path, {{"SharedDB.dat", "new\r\n"}}, 9));
    EXPECT_EQ(RunTool("unzip", {"-p", path, "SharedDB.dat"}), "new\r\n");
    EXPECT_EQ(Listing(tmp.Path()), QStringList({"SharedDB.zip"})); // no temporary left over
}

TEST(ZipService, SafeEntryNames) {
    struct Case {
        QByteArray name;
        bool safe;
    };
    // A safe name is a single path component. It is not empty, '.' or '..', and holds no '/', '\',
    // drive prefix or NUL byte, with at most 255 bytes. Dots inside a name are fine.
    const Case cases[] = {
        {"users.txt", true},
        {"SharedDB.dat", true},
        {".hidden", true},
        {"a..b", true},
        {"..", false},
        {".", false},
        {"", false},
        {"../x", false},
        {"/abs", false},
        {"dir/", false},
        {"a/b", false},
        {"C:\\x", false},
        {"C:x", false},
        {"a\\b", false},
        {QByteArray("a\0b", 3), false},
        {QByteArray(255, 'n'), true},
        {QByteArray(256, 'n'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZipService::IsSafeEntryName(c.name), c.safe) << c.name.toStdString();
}

// Unpacks into tmp/box/ so that anything escaping the box shows up beside it.
struct Box {
    TempFolder tmp;
    QString box;
    Box() {
        // The trailing slash lets tests append entry names directly.
        box = tmp.Path() + "box/";
        QDir().mkpath(box);
    }
    // After a contained unpack, the parent folder holds just "box".
    QStringList Outside() const { return Listing(tmp.Path()); }
};

TEST(ZipService, HostileNamesAndLinksAreRefused) {
    Box b;
    // A random suffix under /tmp makes the absolute target unique, so its absence afterwards shows
    // the entry was refused rather than left over from an earlier run.
    const QByteArray absName =
        "/tmp/quaver-zip-abs-" + QByteArray::number(QRandomGenerator::global()->generate());
    // Only good.txt is a plain single-name file. The escaping, absolute, drive, nested, folder,
    // link and pipe entries must all be skipped.
    const QByteArray zip = CraftArchive({
        {"../x", "escape"},
        {absName, "absolute"},
        {"C:\\x", "drive"},
        {"sub/inner.txt", "folder"},
        {"sub/", {}},
        {"link", "../x", 0120777}, // a symbolic link to outside the box
        {"fifo", "", 0010644},     // a named pipe
        {"good.txt", "kept", 0100644},
    });
    QStringList written;
    QString error;
    // The unpack reports failure, yet it still writes the acceptable entry.
    EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, false, &written, &error));
    EXPECT_EQ(written, QStringList({"good.txt"}));
    EXPECT_EQ(Listing(b.box), QStringList({"good.txt"}));
    EXPECT_EQ(b.Outside(), QStringList({"box"}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromUtf8(absName)));
    EXPECT_EQ(ReadFileBytes(b.box + "good.txt"), "kept");
}

TEST(ZipService, ExistingFilesAreKeptUnlessAsked) {
    Box b;
    const QByteArray zip = ZipService::BuildArchive({{"users.txt", "new"}}, 9);
    QFile::remove(b.box + "users.txt");
    b.tmp.Write("box/users.txt", "old");
    // Without overwrite, an existing file makes the unpack fail and stays untouched.
    EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, false));
    EXPECT_EQ(ReadFileBytes(b.box + "users.txt"), "old");
    EXPECT_TRUE(ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, true));
    EXPECT_EQ(ReadFileBytes(b.box + "users.txt"), "new");
    EXPECT_EQ(Listing(b.box), QStringList({"users.txt"}));
}

TEST(ZipService, LinkAtTheDestinationIsNeverFollowed) {
    for (bool overwrite : {false, true}) {
        Box b;
        const QString victim = b.tmp.Write("victim.txt", "precious");
        // users.txt in the box is a symbolic link to a file outside it, so writing through the
        // link would change the victim.
        ASSERT_TRUE(QFile::link(victim, b.box + "users.txt"));
        const QByteArray zip = ZipService::BuildArchive({{"users.txt", "attack"}}, 9);
        // The result is not checked; the test is only about where the bytes land.
        ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, overwrite);
        EXPECT_EQ(ReadFileBytes(victim), "precious") << overwrite;
        if (overwrite) {
            // The link itself is replaced by a plain file.
            EXPECT_FALSE(QFileInfo(b.box + "users.txt").isSymLink());
            EXPECT_EQ(ReadFileBytes(b.box + "users.txt"), "attack");
        }
    }
}

TEST(ZipService, TooManyEntriesUnpackNothing) {
    Box b;
    QList<RawEntry> entries;
    // 100 000 one-byte entries exceed the default entry limit, so the archive is refused and
    // nothing is left in the box.
    for (int i = 0; i < 100000; ++i)
        entries.append({"f" + QByteArray::number(i), "x"});
    const QByteArray zip = CraftArchive(entries);
    QString error;
    EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, false, nullptr, &error));
    EXPECT_TRUE(Listing(b.box).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(ZipService, BombsStopAtTheCaps) {
    // 64 MiB of zeros deflates to well under 200 KiB.
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    const QByteArray honest = CraftArchive({{"bomb.bin", zeros}});
    ASSERT_LT(honest.size(), 200 * 1024); // it really is a bomb
    QByteArray lying = honest;
    // The lying copy declares 100 bytes, so the cap has to count the bytes actually inflated, not
    // the header's claim.
    PatchDeclaredSize(lying, 100);

    UnpackLimits limits;
    // The 1 MiB entry cap is hit long before the 64 MiB are out.
    limits.maxEntryBytes = 1024 * 1024;
    limits.maxTotalBytes = 4 * 1024 * 1024;
    for (const QByteArray& zip : {honest, lying}) {
        Box b;
        QStringList written;
        QString error;
        EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, limits, false, &written, &error));
        EXPECT_TRUE(error.contains("size limit")) << error.toStdString();
        EXPECT_TRUE(written.isEmpty());
        EXPECT_TRUE(Listing(b.box).isEmpty()); // the partial file is gone
        EXPECT_EQ(b.Outside(), QStringList({"box"}));
    }
}

TEST(ZipService, TotalCapKeepsWhatFitsAndStops) {
    Box b;
    const QByteArray part(400 * 1024, 'a');
    // Three 400 KiB entries meet a 1 MiB total cap. After two, 800 KiB are out; the third would
    // bring the total to 1200 KiB, so it is dropped and the call fails.
    const QByteArray zip = ZipService::BuildArchive({{"1", part}, {"2", part}, {"3", part}}, 9);
    UnpackLimits limits;
    limits.maxEntryBytes = 1024 * 1024;
    limits.maxTotalBytes = 1024 * 1024;
    QStringList written;
    EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, limits, false, &written));
    EXPECT_EQ(written, QStringList({"1", "2"}));
    EXPECT_EQ(Listing(b.box), QStringList({"1", "2"}));
}

TEST(ZipService, DamagedArchivesUnpackNothing) {
    // Random content keeps the compressed data long, so offset 60 falls inside it: the local
    // header is 30 bytes plus the 9-byte name.
    const QByteArray good = ZipService::BuildArchive({{"users.txt", RandomBytes(5000)}}, 9);
    QByteArray flipped = good;
    flipped[60] = char(flipped[60] ^ 0x55); // inside the compressed data
    // Empty bytes, plain text, the first half without its central directory, and a corrupted
    // payload must each leave the box empty.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("this is no zip archive"),
        good.left(good.size() / 2),
        flipped,
    };
    for (const QByteArray& zip : cases) {
        Box b;
        EXPECT_FALSE(ZipService::UnpackBytes(zip, b.box, UnpackLimits{}, false)) << zip.size();
        EXPECT_TRUE(Listing(b.box).isEmpty());
    }
    Box b;
    // A path that does not exist fails as well.
    EXPECT_FALSE(ZipService::Unpack(b.tmp.File("missing.zip"), b.box, UnpackLimits{}, false));
}

} // namespace

// An archive kept on disk gives back the pieces it was made of, and serves the next archive as
// the pieces still in memory would; anything else gives none.
TEST(ZipService, PiecesAreReadBackFromAStreamedArchive) {
    QRandomGenerator rng(11);
    QByteArray text;
    while (text.size() < 600 * 1024)
        text += "\\home\\ann\\Music\\Song " + QByteArray::number(rng.bounded(100000)) + ".mp3\t" +
                QByteArray::number(rng.generate()) + "\t128\t44100\tStereo\r\n";
    // The text is fed in one call. PiecesOfArchive must then rebuild the same pieces from the
    // archive bytes alone, given the name and the text.
    ZipService::TStreamedEntry entry("SharedDB.dat", 9);
    entry.Feed(text);
    const QByteArray zip = entry.Finish();
    const auto made = entry.Pieces();
    ASSERT_NE(made, nullptr);

    const auto back = ZipService::PiecesOfArchive(zip, "SharedDB.dat", text);
    ASSERT_NE(back, nullptr);
    // Order, start offsets, keys and deflated bytes must all agree with the pieces held in memory.
    ASSERT_EQ(back->Order.size(), made->Order.size());
    for (size_t i = 0; i < made->Order.size(); ++i) {
        EXPECT_EQ(back->Order[i].Start, made->Order[i].Start);
        EXPECT_EQ(back->Order[i].Key, made->Order[i].Key);
        EXPECT_EQ(back->ByKey.at(back->Order[i].Key).Deflated,
                  made->ByKey.at(made->Order[i].Key).Deflated);
    }

    // A line added in the middle: the same archive from either, holding the new text.
    QByteArray changed = text;
    changed.insert(changed.indexOf("\r\n", changed.size() / 2) + 2,
                   "\\home\\ann\\Music\\added.mp3\t3000\t128\t44100\tStereo\r\n");
    // Builds at level 1 and returns just the deflated bytes, located as in the reuse test above.
    auto deflated = [&](std::shared_ptr<const ZipService::TDeflatedPieces> reuse) {
        ZipService::TStreamedEntry next("SharedDB.dat", 1, std::move(reuse));
        next.FeedWhole(changed);
        const QByteArray archive = next.Finish();
        return archive.mid(30 + 12, qFromLittleEndian<quint32>(archive.constData() + 18));
    };
    // Pieces read back from disk and pieces kept in memory must lead to identical output.
    EXPECT_EQ(deflated(back), deflated(made));
    TempFolder tmp;
    {
        ZipService::TStreamedEntry next("SharedDB.dat", 1, back);
        next.FeedWhole(changed);
        const QString path = tmp.Write("SharedDB.zip", next.Finish());
        int code = -1;
        RunTool("unzip", {"-tq", path}, &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(RunTool("unzip", {"-p", path, "SharedDB.dat"}), changed);
    }

    // Each case pairs a label with the archive bytes, name and text that PiecesOfArchive must
    // refuse.
    struct Refused {
        const char* what;
        QByteArray archive;
        QByteArray name;
        QByteArray text;
    };
    QByteArray flipped = zip;
    // Flips one bit in the middle of the archive.
    flipped[zip.size() / 2] = char(flipped[zip.size() / 2] ^ 0x20);
    QByteArray otherText = text;
    otherText[100] = 'Q';
    // A different or shorter text, another name, an archive made by BuildArchive, a cut or changed
    // archive, no bytes, or a lone local header must each yield nullptr.
    const std::vector<Refused> refused = {
        {"another text", zip, "SharedDB.dat", otherText},
        {"a shorter text", zip, "SharedDB.dat", text.left(text.size() - 1)},
        {"another name", zip, "Other.dat", text},
        {"made by libzip", ZipService::BuildArchive({{"SharedDB.dat", text}}, 9), "SharedDB.dat",
         text},
        {"cut short", zip.left(zip.size() / 2), "SharedDB.dat", text},
        {"a byte changed", flipped, "SharedDB.dat", text},
        {"no archive", QByteArray(), "SharedDB.dat", text},
        {"header only", zip.left(30), "SharedDB.dat", text},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ZipService::PiecesOfArchive(r.archive, r.name, r.text), nullptr);
    }
}
