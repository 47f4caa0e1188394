// Every command the console takes is documented: in the README's command table and in the
// manual page's list of commands.
#include "headless/Console.h"

#include "app/AppCore.h"
#include "common/TestUtil.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

TEST(ConsoleDocs, EveryCommandIsInTheReadmeAndTheManualPage) {
    TempDataFolder data;
    AppCore core;
    TConsole console(core, nullptr);
    const QList<QByteArray> words = console.CommandWords();
    ASSERT_TRUE(words.contains("web") && words.contains("buy"));

    const QString readme = QString::fromUtf8(ReadFileBytes(FixturePath("../README.md")));
    const QString man = QString::fromUtf8(ReadFileBytes(FixturePath("../doc/man/quaver.1")));
    ASSERT_FALSE(readme.isEmpty());
    ASSERT_FALSE(man.isEmpty());
    for (const QByteArray& w : words) {
        const QString word = QRegularExpression::escape(QString::fromLatin1(w));
        // A table row of the README starts with the command: "| `word`" or "| `word<TAB>...".
        EXPECT_TRUE(readme.contains(QRegularExpression("^\\| `" + word + "(`|<TAB>|\\[)",
                                                       QRegularExpression::MultilineOption)))
            << "README.md lacks " << w.constData();
        // The page names it in bold: ".B word", ".BI word <TAB>" or "\fBword\f...".
        EXPECT_TRUE(man.contains(QRegularExpression("^\\.BI? " + word + "( |$)|\\\\fB" + word +
                                                        "\\\\f",
                                                    QRegularExpression::MultilineOption)))
            << "quaver.1 lacks " << w.constData();
    }
}
