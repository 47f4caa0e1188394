#include "library/LocalSongs.h"
#include "library/SongList.h"

#include "common/TestUtil.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

const QByteArrayList kLines = {
    "C:\\Music\\Beatles\\Help.mp3\t4000000\t128\t44100\tStereo",
    "C:\\Music\\Abba\\Waterloo.mp3\t3000000\t112\t44100\tStereo",
    "C:\\Music\\Misc\\Beat It.mp3\t3500000\t128\t22050\tMono",
    "C:\\Music\\Misc\\unknown beat.mp3\t1000\t\t\t",
    "\\home\\ann\\Music\\BEATBOX\\x.mp3\t10\t160\t48000\tStereo",
    "\\home\\ann\\M\xC3\xA4"
    "dchen.mp3\t20\t128\t44100\tStereo",
};

QByteArray Folded(QByteArray s) {
    for (char& c : s)
        c = FoldAscii(c);
    return s;
}

// The lines that hold query, found the plain way.
QByteArrayList PlainHits(const QByteArrayList& lines, const QByteArray& query) {
    QByteArrayList hits;
    for (const QByteArray& l : lines)
        if (Folded(l).contains(Folded(query)) && SongLineQualityOk(l, 0, 0)) hits.append(l);
    return hits;
}

std::string Joined(const QByteArrayList& lines) {
    return lines.join('\n').toStdString();
}

TEST(Search, CaseFoldersFieldsAndFilters) {
    TempDataFolder data;
    TLocalSongs db("/music");
    db.UserName = "ann";
    for (const QByteArray& l : kLines)
        db.Songs.Append(l);

    struct Case {
        QByteArray query;
        int minFrequency;
        int minBitrate;
        QList<int> hits; // indexes into kLines, in order
    };
    const Case cases[] = {
        // The folder path matches too, whatever the case.
        {"beat", 0, 0, {0, 2, 4}},
        {"BEAT", 0, 0, {0, 2, 4}},
        {"bEaT", 44000, 128, {0, 4}},
        {"help.mp3", 0, 0, {0}},
        // Both limits are "at least".
        {"mp3", 44100, 128, {0, 4, 5}},
        {"mp3", 44101, 0, {4}},
        {"mp3", 0, 113, {0, 2, 4, 5}},
        // The whole line is searched: size and frequency fields too.
        {"44100", 0, 0, {0, 1, 5}},
        {"\t3000000\t", 0, 0, {1}},
        {"music\\abba", 0, 0, {1}},
        // One phrase: words are not split and their order counts.
        {"beatles help", 0, 0, {}},
        {"help beatles", 0, 0, {}},
        {"nothing like it", 0, 0, {}},
        // Only A-Z fold: other bytes must match exactly.
        {"m\xC3\xA4"
         "dchen",
         0,
         0,
         {5}},
        {"M\xC3\x84"
         "DCHEN",
         0,
         0,
         {}},
        // A line end never lies inside a line.
        {"Stereo\r\nC:", 0, 0, {}},
        {"\n", 0, 0, {}},
        // The empty query holds everywhere; lines without a header never pass.
        {"", 0, 0, {0, 1, 2, 4, 5}},
    };
    for (const Case& c : cases) {
        QByteArrayList expected = {"ann"};
        for (int i : c.hits)
            expected.append(kLines[i]);
        EXPECT_EQ(Joined(db.Search(c.query, c.minFrequency, c.minBitrate)), Joined(expected))
            << c.query.toStdString() << " " << c.minFrequency << " " << c.minBitrate;
    }
    EXPECT_FALSE(QFile::exists(data.File("ErrorLog.txt")));
}

TEST(Search, QualityCheckOfOneLine) {
    TempDataFolder data;
    struct Case {
        QByteArray line;
        int minFrequency;
        int minBitrate;
        bool ok;
        bool logged;
    };
    const Case cases[] = {
        {"C:\\a.mp3\t1\t128\t44100\tStereo", 44100, 128, true, false},
        {"C:\\a.mp3\t1\t128\t44100\tStereo", 44000, 129, false, false},
        {"C:\\a.mp3\t1\t128\t22050\tMono", 44000, 128, false, false},
        {"C:\\a.mp3\t1\t\t\t", 0, 0, false, false},
        {"C:\\a.mp3\t1\t128\t44100", 0, 0, false, false}, // no TAB after the frequency
        {"C:\\a.mp3\t1\t128", 0, 0, false, false},
        {"C:\\a.mp3", 0, 0, false, false},
        {"", 0, 0, false, false},
        {"C:\\a.mp3\t1\tfast\t44100\tStereo", 0, 0, false, true},
        {"C:\\a.mp3\t1\t128\t\tStereo", 0, 0, false, true},
        {"C:\\a.mp3\t1\t128\t44.1\tStereo", 0, 0, false, true},
        {"C:\\a.mp3\t1\t99999999999\t44100\tStereo", 0, 0, false, true},
        // A bit rate too low ends the check before the frequency is read.
        {"C:\\a.mp3\t1\t64\tjunk\tStereo", 0, 128, false, false},
        {"C:\\a.mp3\t1\t-5\t44100\tStereo", 0, -10, true, false},
    };
    int logged = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(TLocalSongs::Mp3QualityOk(c.line, c.minFrequency, c.minBitrate), c.ok)
            << c.line.toStdString();
        if (c.logged) ++logged;
        EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt"))
                      .count("Error in function:\tLocalDB/Mp3QualityOk\r\n"),
                  logged)
            << c.line.toStdString();
    }
}

TEST(Search, OddLinesAreLoggedOncePerSearch) {
    TempDataFolder data;
    TLocalSongs db("/music");
    db.Songs.Append("C:\\a.mp3\t1\tx\t44100\tStereo");
    db.Songs.Append("C:\\b.mp3\t1\ty\t44100\tStereo");
    db.Songs.Append("C:\\c.mp3\t1\t128\t44100\tStereo");
    EXPECT_EQ(db.Search("mp3", 0, 0).size(), 2);
    EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")),
              "Error in function:\tLocalDB/Mp3QualityOk\r\n");
}

// Another user's file list is searched the same way; its file may end lines in any manner.
TEST(Search, FileListOfAnotherUser) {
    TSongList list;
    list.SetFileText("C:\\a.mp3\t1\t128\t44100\tStereo\n"
                     "C:\\b.mp3\t2\t128\t44100\tStereo\r"
                     "\r\n"
                     "C:\\c.mp3\t3\t128\t44100\tStereo");
    EXPECT_EQ(Joined(list.Lines()),
              Joined({"C:\\a.mp3\t1\t128\t44100\tStereo", "C:\\b.mp3\t2\t128\t44100\tStereo", "",
                      "C:\\c.mp3\t3\t128\t44100\tStereo"}));
    EXPECT_EQ(list.FileBytes(), "C:\\a.mp3\t1\t128\t44100\tStereo\r\n"
                                "C:\\b.mp3\t2\t128\t44100\tStereo\r\n"
                                "\r\n"
                                "C:\\c.mp3\t3\t128\t44100\tStereo\r\n");
    QByteArrayList hits;
    list.Search("C.MP3", 0, 0, hits);
    EXPECT_EQ(Joined(hits), "C:\\c.mp3\t3\t128\t44100\tStereo");

    // Appending text with line ends gives the lines its file would hold.
    TSongList appended;
    appended.Append("C:\\d.mp3\t4\t128\t44100\tStereo\r\nC:\\e.mp3");
    appended.Append("C:\\f.mp3\n");
    EXPECT_EQ(Joined(appended.Lines()),
              Joined({"C:\\d.mp3\t4\t128\t44100\tStereo", "C:\\e.mp3", "C:\\f.mp3"}));
    hits.clear();
    appended.Search("44100\tstereo", 0, 0, hits);
    EXPECT_EQ(hits.size(), 1);

    TSongList saved;
    saved.SetFileText("x\r\ny\r\n");
    EXPECT_EQ(Joined(saved.Lines()), "x\ny");
    EXPECT_TRUE(TSongList().Lines().isEmpty());
    saved.SetFileText("");
    EXPECT_EQ(saved.Count(), 0);
}

// The fast substring search against a plain one, over many random lines and queries: hits at
// every offset, near block ends, overlapping and repeated.
TEST(Search, AgreesWithAPlainSearch) {
    QRandomGenerator rng(1234);
    const char alphabet[] = "abAB \\.-";
    TSongList list;
    QByteArrayList lines;
    for (int i = 0; i < 3000; ++i) {
        QByteArray name;
        const int len = int(rng.bounded(1, 70));
        for (int k = 0; k < len; ++k)
            name.append(alphabet[rng.bounded(int(sizeof alphabet) - 1)]);
        const QByteArray line = name + "\t1\t128\t44100\tStereo";
        lines.append(line);
        list.Append(line);
    }
    for (int q = 0; q < 300; ++q) {
        QByteArray query;
        const int len = int(rng.bounded(1, 9));
        for (int k = 0; k < len; ++k)
            query.append(alphabet[rng.bounded(int(sizeof alphabet) - 1)]);
        const QByteArrayList expected = PlainHits(lines, query);
        QByteArrayList hits;
        list.Search(query, 0, 0, hits);
        ASSERT_EQ(hits, expected) << query.toStdString();
        QByteArrayList seen;
        list.ForEachHit(query, 0, 0,
                        [&seen](QByteArrayView line) { seen.append(line.toByteArray()); });
        ASSERT_EQ(seen, expected) << query.toStdString();
    }
}

// The same with names made of many different words, as real lists have, so that most queries are
// answered from the index of three-byte sequences: queries cut from the lines (cases changed),
// queries with one byte swapped for another of the same index class ('#' and the UTF-8 lead
// byte 0xC3, '!' and 0xA1), sequences that every line has, and lines added after a search.
TEST(Search, IndexedSearchAgreesWithAPlainSearch) {
    QRandomGenerator rng(99);
    const QByteArrayList words = {"love", "Me", "do", "beat", "it", "#1", "M\xC3\xA4" "dchen", "!",
                                  "\xA1Hola", "zz-top", "a.b", "(live)", "don't", "x", "42"};
    auto randomName = [&] {
        QByteArray name = "\\home\\ann\\Music\\";
        const int n = int(rng.bounded(1, 6));
        for (int k = 0; k < n; ++k)
            name += words[rng.bounded(int(words.size()))] + (rng.bounded(3) ? " " : "\\");
        return name + QByteArray::number(rng.bounded(100000)) + ".mp3";
    };
    TSongList list;
    QByteArrayList lines;
    auto add = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const QByteArray line = randomName() + "\t" + QByteArray::number(rng.bounded(9000000)) +
                                    (rng.bounded(4) ? "\t128\t44100\tStereo" : "\t\t\t");
            lines.append(line);
            list.Append(line);
        }
    };
    auto check = [&](const QByteArray& query) {
        const QByteArrayList expected = PlainHits(lines, query);
        QByteArrayList seen;
        list.ForEachHit(query, 0, 0,
                        [&seen](QByteArrayView line) { seen.append(line.toByteArray()); });
        ASSERT_EQ(seen, expected) << query.toStdString();
    };
    add(4000);
    for (int round = 0; round < 2; ++round) {
        for (int q = 0; q < 400; ++q) {
            const QByteArray& line = lines[rng.bounded(int(lines.size()))];
            const int from = int(rng.bounded(int(line.size())));
            QByteArray query = line.mid(from, rng.bounded(1, 12));
            for (char& c : query)
                if (rng.bounded(2)) c = char(QChar::toUpper(uchar(c)));
            ASSERT_NO_FATAL_FAILURE(check(query));
            QByteArray swapped = query;
            for (char& c : swapped) {
                if (c == '#') c = '\xC3';
                else if (c == '!') c = '\xA1';
            }
            ASSERT_NO_FATAL_FAILURE(check(swapped));
        }
        for (const QByteArray query : {"mp3", "Stereo", "\\home\\ann", "Music\\", "nobody here",
                                       "#1 ", "\xC3\xA4" "d", "\xA1hol", "!ho", "t\t", "3\t128"})
            ASSERT_NO_FATAL_FAILURE(check(query));
        // Lines added after a search are found by the next one.
        add(500);
    }
}

} // namespace
