// The conversation store: file names safe for any nick, history across runs with its cap, damaged
// files, writes that never leave half a file, and unread counts.
#include "chat/Conversations.h"
#include "common/TestUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Every file under the folder, relative to it.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

TEST(Conversations, EveryNickNamesOneFileInsideTheFolder) {
    const QString longest = QString(TConversations::MaxNickBytes, 'n');
    const char* nicks[] = {
        "carol", "../../etc/passwd", "..",        ".",   "a/b\\c", "C:\\x", "nul", "a b", "%41",
        "x.log", "\xc3\x9cmit",      "tab\there", "-_-", "Carol"};
    QStringList names;
    for (const char* raw : nicks) {
        const QString nick = QString::fromUtf8(raw);
        const QString file = TConversations::FileNameOf(nick);
        ASSERT_FALSE(file.isEmpty()) << raw;
        EXPECT_FALSE(file.contains('/') || file.contains('\\') || file.startsWith('.')) << raw;
        EXPECT_EQ(TConversations::NickOfFileName(file), nick) << raw;
        names.append(file);
    }
    names.removeDuplicates();
    EXPECT_EQ(names.size(), int(std::size(nicks))); // no two nicks share a file
    EXPECT_FALSE(TConversations::FileNameOf(longest).isEmpty());
    EXPECT_TRUE(TConversations::FileNameOf(longest + "n").isEmpty());
    EXPECT_TRUE(TConversations::FileNameOf(QString()).isEmpty());

    // Names this store never writes belong to no nick.
    for (const char* file : {"%41.log", "%2e.log", "%2.log", "%.log", "carol.txt", "a b.log"})
        EXPECT_TRUE(TConversations::NickOfFileName(QString::fromLatin1(file)).isEmpty()) << file;
}

TEST(Conversations, AHostileNickWritesOnlyItsOwnFileInTheFolder) {
    TempFolder root;
    const QString folder = root.Path() + "conversations";
    TConversations store;
    store.SetFolder(folder);
    EXPECT_TRUE(store.Append("../../escaped", false, TConversationLine::Peer, "hi"));
    EXPECT_TRUE(store.Append("../conversations/x", false, TConversationLine::Chat, "hi"));
    EXPECT_FALSE(store.Append(QString(200, 'z'), false, TConversationLine::Chat, "dropped"));
    EXPECT_EQ(FilesUnder(root.Path()),
              QStringList({"conversations/%2E%2E%2F%2E%2E%2Fescaped.log",
                           "conversations/%2E%2E%2Fconversations%2Fx.log"}));
    EXPECT_EQ(store.Names(), QStringList({"../../escaped", "../conversations/x"}));
}

TEST(Conversations, HistorySurvivesARestartKeepingTheLastThousandLines) {
    TempFolder root;
    QDateTime now = QDateTime::fromString("2026-12-14T05:00:00.000Z", Qt::ISODateWithMs);
    {
        // A full history of an earlier run, and one line more.
        QByteArray file;
        for (int i = 0; i < TConversations::MaxLines + 4; ++i) {
            now = now.addSecs(1);
            file += TConversations::Format(
                        {now, i % 2 == 0, TConversationLine::Chat, QString("line %1").arg(i)}) +
                    '\n';
        }
        root.Write("bob.log", file);
        TConversations store;
        store.SetFolder(root.Path());
        store.Append("bob", true, TConversationLine::Peer, "tab\there\r\nback\\slash\\n");
    }
    TConversations again;
    again.SetFolder(root.Path());
    const QList<TConversationLine> lines = again.Lines("bob");
    ASSERT_EQ(lines.size(), TConversations::MaxLines);
    EXPECT_EQ(lines.first().Text, "line 5");
    EXPECT_EQ(lines.first().Time,
              QDateTime::fromString("2026-12-14T05:00:06.000Z", Qt::ISODateWithMs));
    EXPECT_FALSE(lines.first().Outgoing);
    EXPECT_EQ(lines[1].Outgoing, true);
    EXPECT_EQ(lines.last().Text, "tab\there\r\nback\\slash\\n");
    EXPECT_EQ(lines.last().Route, TConversationLine::Peer);
    EXPECT_EQ(again.Names(), QStringList({"bob"}));
    EXPECT_TRUE(again.Lines("nobody").isEmpty());
}

TEST(Conversations, DamagedLinesAreSkippedAndTheRestKept) {
    TempFolder root;
    root.Write("bob.log", "2026-12-14T05:00:00.000Z\tin\tchat\tfirst\n"
                          "garbage without fields\n"
                          "2026-12-14T05:00:01.000Z\tsideways\tchat\tbad direction\n"
                          "not a time\tin\tchat\tbad time\n"
                          "2026-12-14T05:00:02.000Z\tout\tpeer\tsecond\r\n"
                          "\xff\xfe\x00\x01\n"
                          "2026-12-14T05:00:03.000Z\tin\tchat"); // cut short
    TConversations store;
    store.SetFolder(root.Path());
    QStringList texts;
    for (const TConversationLine& l : store.Lines("bob"))
        texts.append(l.Text);
    EXPECT_EQ(texts, QStringList({"first", "second"}));
    store.Append("bob", false, TConversationLine::Chat, "third");
    TConversations again;
    again.SetFolder(root.Path());
    EXPECT_EQ(again.Lines("bob").size(), 3);
}

TEST(Conversations, AFailedWriteKeepsTheLastGoodHistory) {
    TempFolder root;
    {
        TConversations store;
        store.SetFolder(root.Path());
        store.Append("bob", false, TConversationLine::Chat, "kept");
    }
    const QByteArray before = ReadFileBytes(root.File("bob.log"));
    EXPECT_TRUE(ReportsFailureOnFullDisk([&] {
        TConversations store;
        store.SetFolder(root.Path());
        return store.Append("bob", true, TConversationLine::Chat, QString(8000, 'x'));
    }));
    EXPECT_EQ(ReadFileBytes(root.File("bob.log")), before);
}

TEST(Conversations, UnreadCountsOnlyWhatArrived) {
    TConversations store; // no folder: this run only
    QSignalSpy unread(&store, &TConversations::UnreadChanged);
    EXPECT_FALSE(store.Append("bob", false, TConversationLine::Chat, "one")); // not on disk
    store.Append("bob", false, TConversationLine::Peer, "two");
    store.Append("bob", true, TConversationLine::Chat, "mine");
    EXPECT_EQ(store.Unread("bob"), 2);
    EXPECT_EQ(store.Lines("bob").size(), 3);
    store.MarkRead("bob");
    store.MarkRead("bob");
    EXPECT_EQ(store.Unread("bob"), 0);
    ASSERT_EQ(unread.size(), 3);
    EXPECT_EQ(unread.last().at(1).toInt(), 0);
}

TEST(Conversations, ANewPersonPastTheCapRemovesTheLeastRecentlyWrittenConversation) {
    TempFolder root;
    QDateTime now = QDateTime::fromString("2026-12-14T05:00:00.000Z", Qt::ISODateWithMs);
    {
        TConversations store;
        store.SetFolder(root.Path());
        store.SetMaxConversations(3);
        store.SetClock([&] { return now = now.addSecs(1); });
        QSignalSpy removed(&store, &TConversations::Removed);
        for (const char* nick : {"ann", "bob", "cat", "ann"})
            store.Append(nick, false, TConversationLine::Peer, "hi");
        EXPECT_TRUE(removed.isEmpty()); // the fourth line is ann's again: no new person
        store.Append("dan", false, TConversationLine::Peer, "hi");
        ASSERT_EQ(removed.size(), 1);
        EXPECT_EQ(removed[0][0].toString(), "bob"); // written before cat and the second ann
        EXPECT_EQ(store.Names(), QStringList({"ann", "cat", "dan"}));
        EXPECT_EQ(store.Unread("bob"), 0);
        EXPECT_TRUE(store.Lines("bob").isEmpty());
        EXPECT_EQ(FilesUnder(root.Path()), QStringList({"ann.log", "cat.log", "dan.log"}));
    }
    // Another run knows the order only from the files: dan's is made the oldest.
    QFile dan(root.File("dan.log"));
    ASSERT_TRUE(dan.open(QIODevice::ReadWrite));
    ASSERT_TRUE(dan.setFileTime(now.addDays(-30), QFileDevice::FileModificationTime));
    dan.close();
    TConversations again;
    again.SetFolder(root.Path());
    again.SetMaxConversations(3);
    again.Append("cat", true, TConversationLine::Chat, "still here");
    again.Append("eve", false, TConversationLine::Chat, "new");
    EXPECT_EQ(FilesUnder(root.Path()), QStringList({"ann.log", "cat.log", "eve.log"}));
    EXPECT_EQ(again.Lines("eve").size(), 1);
    EXPECT_EQ(again.Lines("cat").size(), 2);

    // With room for one, the person written to stays and the other goes.
    TConversations single;
    single.SetMaxConversations(1); // this run only: the cap holds without a folder too
    single.Append("x", false, TConversationLine::Chat, "1");
    single.Append("x", false, TConversationLine::Chat, "2");
    single.Append("y", false, TConversationLine::Chat, "3");
    EXPECT_EQ(single.Names(), QStringList({"y"}));
    EXPECT_EQ(single.Lines("y").size(), 1);
}

} // namespace
