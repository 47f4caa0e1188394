/*
 * Tests TLanguage, which loads a current table and a fallback table from numbered entry files and
 * looks up a text by number, together with LanguageNames for the language dialog. The entry rules
 * are tried case by case on temporary files. Other tests check that a file that fails to load
 * leaves the table untouched, and that the shipped English and German files hold every number the
 * program uses.
 */
#include "app/Language.h"

#include "common/TestUtil.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

// Every number the program looks up; the shipped English file must hold them all.
const int kUsedNumbers[] = {
    15,  16,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,
    52,  53,  72,  73,  74,  76,  77,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,
    91,  97,  98,  100, 101, 102, 106, 107, 108, 109, 110, 111, 112, 114, 115, 116, 117, 118, 119,
    120, 122, 123, 124, 126, 127, 128, 129, 130, 131, 134, 135, 142, 143, 144, 145, 146, 147, 148,
    149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167,
    168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186,
    187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205,
    206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 230, 231};

// Path to a language file shipped with the program, relative to the test fixtures.
QString Shipped(const QString& name) {
    return FixturePath("../data/Language/" + name);
}

} // namespace

TEST(Language, EntryRules) {
    struct Case {
        const char* current;
        const char* fallback;
        int number;
        const char* expected;
    } cases[] = {
        {"5.\r\nHello\r\n", "", 5, "Hello"},           // text on the following line
        {"5.Text\r\n\r\n6.Other\r\n", "", 5, "Text"},  // empty following line: own text
        {"5.Text\r\n6.Other\r\n", "", 5, "6.Other"},   // a following line always wins
        {"8.Last", "", 8, "Last"},                     // no following line at all
        {"10.Ten\r\n\r\n1.One\r\n\r\n", "", 1, "One"}, // 1 is not 10: the dot counts
        {"10.Ten\r\n\r\n1.One\r\n\r\n", "", 10, "Ten"},
        {"7. \t Padded \x01\r\n\r\n", "", 7, "Padded"}, // blanks and control codes trimmed
        {"intro\r\n4. is a text line\r\n\r\n4.Four\r\n", "", 4, "is a text line"},
        {"5.\rMac\r", "", 5, "Mac"},                            // a lone CR ends a line too
        {"5.Own\r\n\r\n", "9.Nine\r\nnot this\r\n", 9, "Nine"}, // fallback: own line only
        {"", "9.Nine\r\n", 9, "Nine"},
        {"5.\xC3\x9C"
         "ber\r\n\r\n",
         "", 5,
         "\xC3\x9C"
         "ber"}, // UTF-8
        {"5.\xDC"
         "ber\r\n\r\n",
         "", 5,
         "\xC3\x9C"
         "ber"}, // Windows-1252
        {"5.Own\r\n\r\n", "9.Nine\r\n", 12345, "Translation not available: 12345"},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        TLanguage lang;
        ASSERT_TRUE(lang.LoadCurrent(dir.Write("cur.txt", c.current)));
        ASSERT_TRUE(lang.LoadFallback(dir.Write("en.txt", c.fallback)));
        EXPECT_EQ(lang.txt(c.number), QString::fromUtf8(c.expected))
            << c.number << " in \"" << c.current << "\"";
    }
}

TEST(Language, FileThatCannotBeOpenedKeepsTheTable) {
    TempDataFolder data;
    data.Write("Language/German.txt", "16.Abbrechen\r\n\r\n");
    TLanguage lang;
    EXPECT_TRUE(lang.LoadCurrentLanguage("German"));
    EXPECT_EQ(lang.CurrentName(), "German");
    // Names with a path part in either separator style, or an empty name, are refused, as is a
    // missing file; none of these changes the loaded table or its name.
    for (const QString& name : {QString("Klingon"), QString("../Language/German"),
                                QString("sub/German"), QString("..\\German"), QString()}) {
        EXPECT_FALSE(lang.LoadCurrentLanguage(name)) << name.toStdString();
    }
    EXPECT_EQ(lang.txt(16), "Abbrechen");
    EXPECT_EQ(lang.CurrentName(), "German");
    // LoadCurrent on a folder fails too and keeps the table.
    EXPECT_FALSE(lang.LoadCurrent(data.File("Language"))); // a folder is not a language file
    EXPECT_EQ(lang.txt(16), "Abbrechen");
}

TEST(Language, NamesForTheDialog) {
    TempFolder dir;
    dir.Write("Language/German.txt", "");
    dir.Write("Language/English.txt", "");
    dir.Write("Language/espanol.txt", "");
    dir.Write("Language/readme.md", "");
    dir.Write("Language/notes.txt.bak", "");
    QDir().mkpath(dir.File("Language/Folder.txt"));
    // Only regular files ending in .txt are listed, without the extension and sorted without
    // regard to case; a missing folder gives an empty list.
    EXPECT_EQ(LanguageNames(dir.File("Language")), QStringList({"English", "espanol", "German"}));
    EXPECT_TRUE(LanguageNames(dir.File("missing")).isEmpty());
}

TEST(Language, ShippedFilesHoldEveryNumber) {
    for (const QString& file : {QString("English.txt"), QString("German.txt")}) {
        TLanguage lang;
        ASSERT_TRUE(lang.LoadCurrent(Shipped(file))) << file.toStdString();
        TLanguage fallbackOnly;
        ASSERT_TRUE(fallbackOnly.LoadFallback(Shipped(file)));
        for (int n : kUsedNumbers) {
            const QString asCurrent = lang.txt(n);
            // The same text whether the file is the current table or the fallback: no entry's
            // text is swallowed by a line that follows it.
            EXPECT_EQ(asCurrent, fallbackOnly.txt(n)) << file.toStdString() << " " << n;
            // Every used number must have non-empty text of its own.
            EXPECT_FALSE(asCurrent.isEmpty()) << file.toStdString() << " " << n;
            EXPECT_FALSE(asCurrent.startsWith("Translation not available"))
                << file.toStdString() << " " << n;
        }
    }
    TLanguage english, german;
    english.LoadCurrent(Shipped("English.txt"));
    german.LoadCurrent(Shipped("German.txt"));
    // Spot checks of known texts in each file.
    EXPECT_EQ(english.txt(16), "Cancel");
    EXPECT_EQ(german.txt(16), "Abbrechen");
    EXPECT_EQ(english.txt(44) + " " + english.txt(45),
              "The more MP3s you share with others, the better place in the queue you will get "
              "when downloading from popular servers.");
}
