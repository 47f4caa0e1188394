/*
 * Drives the main window and its dialogs through a fake user interface over a temporary data
 * folder that holds an encrypted Quaver.dat, a generated English language table and, when one is
 * given, a Quaver.ini. WindowRun builds the core and the window, gives the core a free search port
 * and a fixed random source, counts its Ready signals and records its quit codes. Show then waits
 * for start-up and for folder scans. Tests read results back from the settings file, from widget
 * captions and sizes, and from what the fake interface recorded. Modal dialogs are answered by
 * ModalDriver callbacks, which return false for any dialog they leave alone.
 */
#include "gui/MainWindow.h"
#include "gui/ModalDriver.h"

#include "app/Language.h"
#include "base/Crypt.h"
#include "base/IniFile.h"
#include "common/CoreTestUtil.h"
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "directory/OnlineUsers.h"
#include "gui/About.h"
#include "gui/ChatPage.h"
#include "gui/Configuration.h"
#include "gui/Disclaimer.h"
#include "gui/GamesPage.h"
#include "gui/ListViews.h"
#include "gui/LoginForm.h"
#include "gui/SearchPage.h"
#include "gui/SelectLanguage.h"
#include "gui/TetrisView.h"
#include "gui/TransfersPage.h"
#include "gui/UsersPage.h"
#include "gui/WishlistPage.h"
#include "search/WishlistService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// Each line is encrypted on its own and ended by CRLF. The tenth line holds the address from which
// the About box builds its home page text and online help builds its link, so those tests expect
// URLs under it.
QByteArray QuaverDat() {
    QByteArray out;
    // A closed port: a demo on the default address must not answer this window's requests.
    const QByteArray lines[] = {"0", "", "", "0", "", "", "", "", "", "http://127.0.0.1:9"};
    for (const QByteArray& l : lines)
        out += EnCrypt(l) + "\r\n";
    return out;
}

// Every number from 1 to 160 as "<prefix><number>".
QByteArray AllTexts(const QByteArray& prefix) {
    QByteArray out;
    // Each entry is written as the number, a dot, the text and then an empty line. For example, n
    // = 77 with prefix "T" gives "77.T77" followed by a blank line, so a caption drawn from entry
    // 77 reads "T77". The tests recognise every caption by that form.
    for (int n = 1; n <= 260; ++n)
        out += QByteArray::number(n) + "." + prefix + QByteArray::number(n) + "\r\n\r\n";
    return out;
}

// Settings past the first-run questions but with no login stored, so a start-up with them opens
// the login dialog. kOnline adds a nick, a password, a connection type and a shared folder, so
// start-up goes on to log in without asking.
const QByteArray kSettled = "[Options]\nFirstTime=0\nAcceptTerms=1\n";
const QByteArray kOnline = "[Options]\nFirstTime=0\nAcceptTerms=1\nNickName=ann\nNickNamePwd=pw\n"
                           "ConnectionType=7\nBaseDir=/music\n";

class WindowRun {
public:
    // A null ini, as the first-run tests pass with QByteArray{}, leaves Quaver.ini unwritten. An
    // empty but non-null one would still create the file.
    explicit WindowRun(const QByteArray& ini = kSettled) {
        data.Write("Quaver.dat", QuaverDat());
        data.Write("Language/English.txt", AllTexts("E"));
        if (!ini.isNull()) data.Write("Quaver.ini", ini);
    }

    // Builds the window without showing it, so a test can set tray availability or install hooks
    // before Show starts it. Calling it twice replaces both the core and the window.
    TForm1& Create() {
        app = std::make_unique<AppCore>();
        form = std::make_unique<TForm1>(*app);
        AppCore& core = form->Core();
        core.SetUserInterface(&ui);
        // A search port of its own (the fixed one may be taken by whatever else runs).
        QUdpSocket probe;
        // Binding port 0 lets the system choose a free port. The probe socket is closed when
        // Create returns, which leaves that number free for the core's search.
        if (probe.bind(QHostAddress::AnyIPv4, 0)) core.Search().SetUdpPort(probe.localPort());
        // Always the top of the range; for example, 9 for a bound of 10. Every random choice the
        // core makes is therefore the same on every run.
        core.SetRandomSource([](quint32 bound) { return bound - 1; });
        // The core is the context of both connections, so they end when it is destroyed.
        QObject::connect(&core, &AppCore::Ready, &core, [this] { ++ready; });
        QObject::connect(&core, &AppCore::QuitRequested, &core, [this](int c) { quits << c; });
        return *form;
    }

    // Shows the window and waits for the start-up to finish.
    TForm1& Show() {
        // Reuses a window already made by Create, keeping whatever the test set on it.
        if (!form) Create();
        form->show();
        EXPECT_TRUE(WaitUntil([this] { return ready > 0; }));
        // A folder given in the login dialog is scanned after that, on a worker thread.
        EXPECT_TRUE(WaitForScans(form->Core()));
        return *form;
    }

    // Reads the file itself, so a test sees what was written rather than what a widget holds.
    // "<absent>" marks a key that was never stored.
    QString Ini(const QString& section, const QString& key) const {
        return TIniFile(data.File("Quaver.ini")).ReadString(section, key, "<absent>");
    }

    TempDataFolder data;
    FakeUserInterface ui;
    // The core outlives its window.
    std::unique_ptr<AppCore> app;
    // Members are destroyed in reverse order of declaration, so the window goes before the core it
    // was built on.
    std::unique_ptr<TForm1> form;
    // Counts Ready signals. A test checks that it stays at 1 after the window is restored from the
    // tray.
    int ready = 0;
    // Exit codes in the order the core asked to quit; an empty list means no exit was requested.
    QList<int> quits;
};

QStringList TabTexts(QTabWidget* tabs) {
    QStringList t;
    for (int i = 0; i < tabs->count(); ++i)
        t << tabs->tabText(i);
    return t;
}

// One caption per model column, read through ColumnCaption rather than the header's text.
QStringList Columns(QTreeView* view) {
    QStringList t;
    for (int c = 0; c < view->model()->columnCount(); ++c)
        t << ColumnCaption(view, c);
    return t;
}

// Each column at least as wide as given and as its caption with the header's margins.
void ExpectWidthsAtLeast(QTreeView* view, const QList<int>& atLeast) {
    const QList<int> widths = ColumnWidths(view);
    ASSERT_EQ(widths.size(), atLeast.size());
    // The header margin is given for one side, so it is doubled for both.
    const int margins = 2 * view->style()->pixelMetric(QStyle::PM_HeaderMargin);
    for (int c = 0; c < widths.size(); ++c) {
        EXPECT_GE(widths[c], atLeast[c]) << c;
        EXPECT_GE(widths[c],
                  view->header()->fontMetrics().horizontalAdvance(ColumnCaption(view, c)) + margins)
            << ColumnCaption(view, c).toStdString();
    }
}

} // namespace

// Only created, never shown, so the captions are the window's own English texts and not the
// generated table's E entries. The geometry is the default, since kSettled stores none.
TEST(MainWindow, ShellHasItsCaptionSizePagesAndColumns) {
    WindowRun run;
    TForm1& w = run.Create();
    EXPECT_EQ(w.windowTitle(), "Orlo's Quaver 4.0");
    EXPECT_EQ(w.minimumSize(), QSize(480, 400));
    EXPECT_EQ(w.pos(), QPoint(1, 1));
    EXPECT_EQ(w.size(), QSize(630, 470));
    EXPECT_EQ(TabTexts(w.PageControl1),
              QStringList({"Chat", "Search", "Wishlist", "Online Users", "Favorites", "Downloads",
                           "Uploads", "Games"}));
    EXPECT_EQ(
        Columns(w.TabSheet1->ResultListView),
        QStringList({"File", "Size", "kb/s", "kHz", "User", "Speed", "Ping [msec]", "Folder"}));
    EXPECT_EQ(Columns(w.TabSheet3->UploadsListView),
              QStringList({"User", "%", "Transfer Rate", "Size", "Bytes Done", "File Name"}));
    // The stored widths, widened where a caption would not fit.
    ExpectWidthsAtLeast(w.TabSheet1->ResultListView, {200, 70, 40, 40, 70, 55, 70, 120});
    ExpectWidthsAtLeast(w.TabSheet2->downListView, {200, 70, 50, 100, 80, 70, 80});
    // Speed is stored at 55, but its caption with margins needs more, so the column is widened.
    // File's stored 200 is already enough.
    EXPECT_GT(ColumnWidths(w.TabSheet1->ResultListView).value(5), 55) << "Speed: widened";
    EXPECT_EQ(ColumnWidths(w.TabSheet2->downListView).value(0), 200) << "File: as stored";
    EXPECT_EQ(w.TabSheet1->MaxResultsCombo->currentText(), "100");

    QStringList menus;
    for (QAction* a : w.menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Help"}));
    QStringList tray;
    // Separators are listed as "-" so the tray menu's full layout can be compared.
    for (QAction* a : w.PopupMenu1->actions())
        tray << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(tray, QStringList({"&Open", "-", "&Orlo's Software", "E&xit"}));
}

TEST(MainWindow, StartUpSelectsSearchAndShowsTheStatusOfTheOnlinePath) {
    // kOnline makes start-up log in instead of opening the login dialog. The page shown first is
    // the search page.
    WindowRun run(kOnline);
    TForm1& w = run.Show();
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet1);
    // No directory answers here: the status says it is logging in, or that it cannot reach it.
    EXPECT_TRUE(QStringList({"E134", "E174"}).contains(w.StatusBar1->text()))
        << w.StatusBar1->text().toStdString();
    // Plain text keeps a status message from being read as rich text.
    EXPECT_EQ(w.StatusBar1->textFormat(), Qt::PlainText);
    // The login dialog was filled from the settings all the same.
    EXPECT_EQ(w.LoginForm->Nick_Edit->text(), "ann");
    EXPECT_EQ(w.LoginForm->ConnectionType_Combo->currentIndex(), 7);
}

// The Language key is written after start-up, and UpdateCaptions reads it again, so every caption
// switches to the generated T entries.
TEST(MainWindow, UpdateCaptionsSetsEveryTranslatedCaption) {
    WindowRun run(kOnline);
    run.data.Write("Language/Test.txt", AllTexts("T"));
    TForm1& w = run.Show();
    TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", "Test");
    w.UpdateCaptions();

    EXPECT_EQ(TabTexts(w.PageControl1),
              QStringList({"T74", "T77", "T204", "T102", "T108", "T149", "T150", "T178"}));
    EXPECT_EQ(w.Options1->text(), "T111");
    // No directory answers here: the status says it is logging in, or that it cannot reach it.
    EXPECT_TRUE(QStringList({"T134", "T174"}).contains(w.StatusBar1->text()))
        << w.StatusBar1->text().toStdString();
    EXPECT_EQ(w.Label3->text(), "T114");
    EXPECT_EQ(w.TabSheet1->GroupBox3->title(), "T76");
    EXPECT_EQ(w.TabSheet1->Button_Search->text(), "T77");
    EXPECT_EQ(w.TabSheet1->Label5->text(), "T122");
    EXPECT_EQ(w.TabSheet1->Button_Download->text(), "T91");
    EXPECT_EQ(w.TabSheet5->Button6->text(), "T91");
    EXPECT_EQ(w.TabSheet6->DownloadSelected_Button->text(), "T91");
    EXPECT_EQ(w.TabSheet6->Label9->text(), "T148");
    EXPECT_EQ(w.TabSheet2->Label1->text(), "T145");
    EXPECT_EQ(w.tabsheetChat->btnJoinChatChannel->text(), "T72");
    EXPECT_EQ(Columns(w.TabSheet1->ResultListView),
              QStringList({"T84", "T85", "T86", "T87", "T88", "T89", "T129", "T90"}));
    EXPECT_EQ(Columns(w.TabSheet2->downListView),
              QStringList({"T84", "T85", "%", "T89", "T97", "T98", "T240"}));
    EXPECT_EQ(Columns(w.TabSheet3->UploadsListView),
              QStringList({"T88", "%", "T97", "T85", "T35", "T84"}));
    EXPECT_EQ(Columns(w.TabSheet6->FavoritesListView),
              QStringList({"T37", "T41", "T130", "T131", "T129"}));
    EXPECT_EQ(Columns(w.TabSheet5->UsersOnlineFilesListView),
              QStringList({"T84", "T85", "T86", "T87", "T90"}));

    EXPECT_EQ(w.LoginForm->windowTitle(), "T127");
    EXPECT_EQ(w.LoginForm->GroupBox1->title(), "T128");
    EXPECT_EQ(w.LoginForm->Label4->text(), "T37");
    EXPECT_EQ(w.LoginForm->Label2->text(), "T43");
    // This label joins entries 44 and 45 with a space.
    EXPECT_EQ(w.LoginForm->Label9->text(), "T44 T45");
    EXPECT_EQ(w.LoginForm->btnOptionsCancel->text(), "T47");
    EXPECT_EQ(w.frmConfiguration->windowTitle(), "T111");
    EXPECT_EQ(w.frmConfiguration->GroupBox3->title(), "T152");
    EXPECT_EQ(w.frmConfiguration->Label1->text(), "T153");
    EXPECT_EQ(w.frmConfiguration->PageControl1->tabText(0), "T112");
    EXPECT_EQ(w.frmConfiguration->Button1->text(), "T124");
    EXPECT_EQ(w.frmConfiguration->Button2->text(), "T250");
    EXPECT_EQ(w.dlgSelectLanguage->windowTitle(), "T126");
    EXPECT_EQ(w.dlgSelectLanguage->btnCancel->text(), "T16");

    // A language whose file is gone leaves every caption as it is.
    TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", "Gone");
    // With a language file that does not exist, UpdateCaptions writes an error line naming itself
    // to ErrorLog.txt and keeps the T captions it already set.
    w.UpdateCaptions();
    EXPECT_EQ(w.TabSheet1->Button_Search->text(), "T77");
    EXPECT_TRUE(ReadFileBytes(run.data.File("ErrorLog.txt"))
                    .contains("Error in function:\tUpdateCaptions\r\n"));
}

// Every caption a person can see in the window, its pages, menus and context menus, with where
// it was found. Texts that are data, not captions (counts, the status line, names of things) are
// left out.
QStringList VisibleCaptions(TForm1& w) {
    // Each caption is recorded as "kind objectName: text", and empty texts are skipped. Tests
    // split off the text after the first ": ".
    QStringList out;
    auto add = [&out](const QString& where, const QString& text) {
        if (!text.isEmpty()) out << where + ": " + text;
    };
    for (int i = 0; i < w.PageControl1->count(); ++i)
        add("tab", w.PageControl1->tabText(i));
    for (QAction* a : w.findChildren<QAction*>())
        if (!a->isSeparator()) add("action " + a->objectName(), a->text());
    for (QMenu* m : w.findChildren<QMenu*>())
        if (!m->title().isEmpty()) add("menu " + m->objectName(), m->title());
    // Besides collecting captions, this loop checks that page-wide lists fit their width. Every
    // test that calls VisibleCaptions therefore makes those checks too.
    for (QWidget* page : QList<QWidget*>{w.PageControl1, w.menuBar()}) {
        for (QAbstractButton* b : page->findChildren<QAbstractButton*>())
            if (!qobject_cast<QTabBar*>(b->parent())) add("button " + b->objectName(), b->text());
        for (QGroupBox* g : page->findChildren<QGroupBox*>())
            add("group " + g->objectName(), g->title());
        for (QLabel* l : page->findChildren<QLabel*>())
            if (!l->isHidden() || l->objectName().startsWith("Label"))
                add("label " + l->objectName(), l->text());
        // The lists that fill a page's width show every column without scrolling.
        for (QTreeView* v : page->findChildren<QTreeView*>())
            if (v->parentWidget() == page)
                EXPECT_LE(v->header()->length(), v->viewport()->width())
                    << v->objectName().toStdString();
        for (QTreeView* v : page->findChildren<QTreeView*>())
            for (int c = 0; c < v->model()->columnCount(); ++c)
                add("column " + v->objectName(), ColumnCaption(v, c));
        for (QComboBox* c : page->findChildren<QComboBox*>())
            if (c->count() > 0 && c->objectName().startsWith("Min")) add("choice", c->itemText(0));
    }
    return out;
}

// Every visible caption must be a T entry, with or without a leading mnemonic "&", unless it is
// one of the listed data texts.
TEST(MainWindow, EveryCaptionOfTheWindowComesFromTheLanguageTable) {
    WindowRun run(kOnline);
    run.data.Write("Language/Test.txt", AllTexts("T"));
    TForm1& w = run.Show();
    TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", "Test");
    w.UpdateCaptions();
    // Data and names, not captions: result counts, the game's own name, a bar's "%", the score
    // displays, the chat's panes and the advertising panel, which never shows.
    const QRegularExpression data(
        R"(^(label LabelSongsFound: .*|label StatusBar1: .*|tab: Tetris|column \w+: %|label (UploadsDestroyed|UploadsRemaining): \d+|button Button1: \.\.\.|label Label3: .*)$)");
    QStringList untranslated;
    for (const QString& caption : VisibleCaptions(w)) {
        // Takes the text after the "kind name: " prefix. "&T…" is accepted because a mnemonic
        // marker may precede the entry.
        const QString text = caption.section(": ", 1);
        if (!text.startsWith("T") && !text.startsWith("&T") && !data.match(caption).hasMatch())
            untranslated << caption;
    }
    EXPECT_TRUE(untranslated.isEmpty()) << untranslated.join("\n").toStdString();
}

TEST(MainWindow, InGermanEveryCaptionIsTranslatedAndFitsAtTheDefaultSize) {
    WindowRun run(kOnline);
    // The real language files from the data folder, not generated ones, so real German text is
    // checked for fit.
    run.data.Write("Language/German.txt",
                   ReadFileBytes(FixturePath("../data/Language/German.txt")));
    run.data.Write("Language/English.txt",
                   ReadFileBytes(FixturePath("../data/Language/English.txt")));
    TForm1& w = run.Show();
    TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", "German");
    w.UpdateCaptions();
    ASSERT_EQ(w.size(), QSize(630, 470));

    TLanguage english;
    ASSERT_TRUE(english.LoadCurrent(FixturePath("../data/Language/English.txt")));
    QStringList englishTexts;
    // Entries that start with "Translation" are left out of the set of English texts.
    for (int n = 1; n <= 300; ++n)
        if (!english.txt(n).startsWith("Translation")) englishTexts << english.txt(n);
    // Texts that are the same word in both languages.
    const QStringList same = {
        "Chat",  "Downloads",        "Uploads", "Ping [msec]", "kb/s",
        "kHz",   "Shared Mb",        "&Start",  "&Pause",      "&Orlo's Software",
        "Ping:", "Online: %1 users", "Folder",  "OK"};
    QStringList english_left;
    for (const QString& caption : VisibleCaptions(w)) {
        const QString text = caption.section(": ", 1);
        // A caption still equal to some English entry counts as untranslated, unless it is one of
        // the words that are the same in both languages.
        if (englishTexts.contains(text) && !same.contains(text)) english_left << caption;
    }
    EXPECT_TRUE(english_left.isEmpty()) << english_left.join("\n").toStdString();

    // Each page at the default size: no button narrower than its text needs, no column narrower
    // than its caption.
    for (int i = 0; i < w.PageControl1->count(); ++i) {
        w.PageControl1->setCurrentIndex(i);
        QWidget* page = w.PageControl1->currentWidget();
        // Waits until the page is shown so its widgets have their laid-out sizes before widths are
        // compared.
        ASSERT_TRUE(WaitUntil([&] { return page->isVisible(); }));
        for (QPushButton* b : page->findChildren<QPushButton*>()) {
            if (!b->isVisible()) continue;
            EXPECT_GE(b->width(),
                      b->fontMetrics().horizontalAdvance(QString(b->text()).remove('&')))
                << b->objectName().toStdString() << " " << b->text().toStdString();
        }
        // The lists that fill a page's width show every column without scrolling.
        for (QTreeView* v : page->findChildren<QTreeView*>())
            if (v->parentWidget() == page)
                EXPECT_LE(v->header()->length(), v->viewport()->width())
                    << v->objectName().toStdString();
        for (QTreeView* v : page->findChildren<QTreeView*>())
            for (int c = 0; c < v->model()->columnCount(); ++c)
                EXPECT_GE(v->header()->sectionSize(c),
                          v->header()->fontMetrics().horizontalAdvance(ColumnCaption(v, c)))
                    << v->objectName().toStdString() << " " << ColumnCaption(v, c).toStdString();
    }
}

// Without a tray, closing minimizes the window instead of hiding it, and no quit is requested.
TEST(MainWindow, WithoutATrayCloseMinimizesAndFileExitEnds) {
    WindowRun run(kOnline);
    TForm1& w = run.Create();
    w.SetTrayAvailable(false);
    run.Show();
    w.close();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(WaitUntil([&] { return w.isMinimized(); }));
    EXPECT_TRUE(run.quits.isEmpty());
    EXPECT_FALSE(w.Core().Exiting());

    // A file left in temp shows that exiting clears that folder.
    run.data.Write("temp/reply", "x");
    // Without a tray, Exit2 quits with code 0 and saves the window layout first.
    w.Exit2->trigger();
    EXPECT_EQ(run.quits, QList<int>({0}));
    EXPECT_EQ(run.Ini("Options", "Width"), "630");
    EXPECT_EQ(run.Ini("Options", "Maximized"), "0");
    EXPECT_FALSE(QFileInfo::exists(run.data.File("temp/reply")));
}

TEST(MainWindow, WithATrayCloseHidesAndOnlyTrayExitEnds) {
    WindowRun run(kOnline);
    TForm1& w = run.Create();
    w.SetTrayAvailable(true);
    run.Show();
    w.close();
    EXPECT_FALSE(w.isVisible());
    // With a tray, Exit2 does not quit, and hiding saves no layout; only Exit1 ends the program.
    w.Exit2->trigger();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(run.quits.isEmpty());
    EXPECT_EQ(run.Ini("Options", "LeftPos"), "<absent>");

    w.Open1->trigger();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.Core().StartupDone());
    // Gives the event loop time to deliver a second Ready signal, if restoring sent one.
    SpinFor(50);
    EXPECT_EQ(run.ready, 1); // restoring does not repeat the start-up

    run.data.Write("temp/reply", "x");
    // Changed just before exit, to show that the search filters are saved along with the column
    // widths.
    w.TabSheet1->MinBitrateCombo->setCurrentIndex(9);
    w.Exit1->trigger();
    EXPECT_EQ(run.quits, QList<int>({0}));
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(run.Ini("General_Options", "MinBitrate"), "9");
    EXPECT_EQ(run.Ini("Columns", "Res0"), "200");
    EXPECT_FALSE(QFileInfo::exists(run.data.File("temp/reply")));
}

TEST(MainWindow, LayoutIsRestoredAndSavedAgain) {
    // A second Options section and a Columns section are appended to kOnline. The test expects
    // their keys to be read.
    WindowRun run(kOnline + "[Options]\nLeftPos=50\nTopPos=60\nWidth=700\nHeight=520\n"
                            "[Columns]\nRes0=123\nOnlPanel=200\nFavPanel=150\n");
    TForm1& w = run.Show();
    EXPECT_EQ(w.pos(), QPoint(50, 60));
    EXPECT_EQ(w.size(), QSize(700, 520));
    EXPECT_EQ(ColumnWidths(w.TabSheet1->ResultListView).value(0), 123);
    w.PageControl1->setCurrentWidget(w.TabSheet5);
    // The splitter takes its stored width once its page is shown, hence the wait after switching
    // pages.
    EXPECT_TRUE(WaitUntil([&] { return w.TabSheet5->Splitter->sizes().value(0) == 200; }))
        << w.TabSheet5->Splitter->sizes().value(0) << " of " << w.TabSheet5->Splitter->width();
    // The user list keeps its width as the window grows.
    w.resize(900, 520);
    EXPECT_TRUE(WaitUntil([&] { return w.TabSheet5->Splitter->width() > 800; }));
    EXPECT_EQ(w.TabSheet5->Splitter->sizes().value(0), 200);
    // Back to the stored size, so the saved Height is again 520.
    w.resize(700, 520);

    w.TabSheet1->ResultListView->header()->resizeSection(1, 77);
    w.Exit1->trigger();
    EXPECT_EQ(run.Ini("Columns", "Res0"), "123");
    EXPECT_EQ(run.Ini("Columns", "Res1"), "77");
    EXPECT_EQ(run.Ini("Columns", "OnlPanel"), "200");
    EXPECT_EQ(run.Ini("Columns", "FavPanel"), "150"); // a page never shown keeps its width
    EXPECT_EQ(run.Ini("Options", "LeftPos"), "50");
    EXPECT_EQ(run.Ini("Options", "Height"), "520");
}

TEST(MainWindow, AStoredSizeLargerThanTheScreenIsFittedOnIt) {
    // The same window on a screen scaled by one and a half (a HiDPI desktop): the child run of
    // this test sees the screen in fewer logical pixels than it has dots.
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) {
        QProcess scaled;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_SCALE_FACTOR", "1.5");
        scaled.setProcessEnvironment(env);
        scaled.start(QCoreApplication::applicationFilePath(),
                     {"--gtest_filter=MainWindow.AStoredSizeLargerThanTheScreenIsFittedOnIt"});
        ASSERT_TRUE(scaled.waitForFinished(60000));
        EXPECT_EQ(scaled.exitCode(), 0) << scaled.readAllStandardOutput().toStdString();
    } else {
        ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.5);
    }
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Saved on a larger screen (or at a smaller scale): 1000x700 in the screen's own dots.
    const QSize saved(qMax(1000, screen.width() + 200), qMax(700, screen.height() + 100));
    WindowRun run(kOnline +
                  "[Options]\nLeftPos=40\nTopPos=30\nWidth=" + QByteArray::number(saved.width()) +
                  "\nHeight=" + QByteArray::number(saved.height()) + "\n");
    TForm1& w = run.Show();
    EXPECT_TRUE(screen.contains(w.frameGeometry()))
        << w.frameGeometry().x() << "," << w.frameGeometry().y() << " " << w.frameGeometry().width()
        << "x" << w.frameGeometry().height() << " on " << screen.width() << "x" << screen.height();
    // The status bar and the buttons under the lists are on the screen.
    const QRect status(w.statusBar()->mapToGlobal(QPoint(0, 0)), w.statusBar()->size());
    EXPECT_TRUE(screen.contains(status));

    // A position off the screen comes back onto it.
    EXPECT_EQ(WindowLayout::FitOnScreen(QRect(-300, 5000, 600, 400), QRect(0, 0, 1280, 900)),
              QRect(0, 500, 600, 400));
    // Larger than the area in both directions, the rectangle becomes the area itself, keeping the
    // area's top of 24.
    EXPECT_EQ(WindowLayout::FitOnScreen(QRect(100, 100, 1500, 1050), QRect(0, 24, 853, 576)),
              QRect(0, 24, 853, 576));
    // A rectangle that already fits is returned unchanged.
    EXPECT_EQ(WindowLayout::FitOnScreen(QRect(50, 60, 700, 520), QRect(0, 0, 1280, 900)),
              QRect(50, 60, 700, 520));
}

TEST(MainWindow, AMaximizedWindowOpensMaximizedAgainAndKeepsItsNormalSize) {
    WindowRun run(kOnline + "[Options]\nLeftPos=20\nTopPos=30\nWidth=600\nHeight=450\n");
    TForm1& w = run.Create();
    // With a tray, closing hides the window, so the test can check that restoring keeps it
    // maximized.
    w.SetTrayAvailable(true);
    run.Show();
    EXPECT_FALSE(w.isMaximized());
    w.showMaximized();
    ASSERT_TRUE(WaitUntil([&] { return w.isMaximized(); }));
    // Hidden in the tray and opened again, it is still maximized.
    w.close();
    ASSERT_FALSE(w.isVisible());
    w.Open1->trigger();
    EXPECT_TRUE(w.isMaximized());
    w.Exit1->trigger();
    // The maximized flag is stored apart from the normal size, which stays 600x450 and not the
    // maximized extent.
    EXPECT_EQ(run.Ini("Options", "Maximized"), "1");
    EXPECT_EQ(run.Ini("Options", "Width"), "600");
    EXPECT_EQ(run.Ini("Options", "Height"), "450");

    // The next start opens maximized, with the normal size kept for when it is restored.
    WindowRun next(ReadFileBytes(run.data.File("Quaver.ini")));
    TForm1& again = next.Show();
    EXPECT_TRUE(again.isMaximized());
    // The normal geometry is what the window returns to when it is restored from maximized.
    EXPECT_EQ(again.normalGeometry().size(), QSize(600, 450));
}

TEST(MainWindow, TheTwoChangeButtonsOfTheOptionsHaveTheirOwnLetters) {
    for (const char* language : {"English", "German"}) {
        SCOPED_TRACE(language);
        WindowRun run(kOnline);
        for (const char* file : {"English", "German"})
            run.data.Write(
                QString("Language/%1.txt").arg(file),
                ReadFileBytes(FixturePath(QString("../data/Language/%1.txt").arg(file))));
        TForm1& w = run.Show();
        TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", language);
        w.UpdateCaptions();
        // QKeySequence::mnemonic gives the Alt shortcut of the letter marked with "&", or an empty
        // sequence when none is marked.
        const QKeySequence login = QKeySequence::mnemonic(w.frmConfiguration->Button1->text());
        const QKeySequence languageKey =
            QKeySequence::mnemonic(w.frmConfiguration->Button2->text());
        EXPECT_FALSE(login.isEmpty());
        EXPECT_FALSE(languageKey.isEmpty());
        EXPECT_NE(login, languageKey) << w.frmConfiguration->Button1->text().toStdString() << " "
                                      << w.frmConfiguration->Button2->text().toStdString();
    }
}

TEST(MainWindow, UnitsReadAsWhatTheyCount) {
    for (const char* language : {"English", "German"}) {
        SCOPED_TRACE(language);
        WindowRun run(kOnline);
        for (const char* file : {"English", "German"})
            run.data.Write(
                QString("Language/%1.txt").arg(file),
                ReadFileBytes(FixturePath(QString("../data/Language/%1.txt").arg(file))));
        TForm1& w = run.Show();
        TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", language);
        w.UpdateCaptions();
        // The time left is shown as hh:mm:ss, shared sizes in megabytes.
        const QString timeLeft = Columns(w.TabSheet2->downListView).value(5);
        const QString sharedMB = Columns(w.TabSheet5->UsersOnlineListView).value(3);
        EXPECT_FALSE(timeLeft.contains('[')) << timeLeft.toStdString();
        EXPECT_TRUE(sharedMB.endsWith(" MB")) << sharedMB.toStdString();
    }
}

TEST(MainWindow, WithAWishListedEveryTabShowsAtTheDefaultSize) {
    for (const char* language : {"English", "German"}) {
        SCOPED_TRACE(language);
        WindowRun run(kOnline + "[Wishlist]\n1=rain\t0\t0\t0\tmanual\n");
        for (const char* file : {"English", "German"})
            run.data.Write(
                QString("Language/%1.txt").arg(file),
                ReadFileBytes(FixturePath(QString("../data/Language/%1.txt").arg(file))));
        TForm1& w = run.Show();
        TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", language);
        w.UpdateCaptions();
        ASSERT_EQ(w.size(), QSize(630, 470));
        QTabBar* bar = w.PageControl1->tabBar();
        // The wishlist tab's caption ends with the number of wishes, which makes it wider.
        ASSERT_TRUE(bar->tabText(2).endsWith("(1)")) << bar->tabText(2).toStdString();
        // Gives the tab bar time to lay out before its arrows and tab rectangles are checked.
        SpinFor(50);
        // No scroll arrows, and the last tab (Games) lies wholly inside the bar.
        for (QAbstractButton* arrow : bar->findChildren<QAbstractButton*>())
            EXPECT_FALSE(arrow->isVisible());
        const QRect games = bar->tabRect(bar->count() - 1);
        EXPECT_LE(games.right(), bar->width()) << games.right() << " of " << bar->width();
        // Every caption whole, with some room around it.
        for (int i = 0; i < bar->count(); ++i)
            EXPECT_GE(bar->tabRect(i).width(),
                      bar->fontMetrics().horizontalAdvance(bar->tabText(i)) + 10)
                << bar->tabText(i).toStdString();
    }
}

TEST(MainWindow, AMaximizedWishlistShowsTheWholeGermanStateOfAHit) {
    WindowRun run(kOnline + "[Wishlist]\n1=rain\t0\t0\t0\tmanual\n");
    for (const char* file : {"English", "German"})
        run.data.Write(QString("Language/%1.txt").arg(file),
                       ReadFileBytes(FixturePath(QString("../data/Language/%1.txt").arg(file))));
    TForm1& w = run.Show();
    TIniFile(run.data.File("Quaver.ini")).WriteString("General", "Language", "German");
    w.UpdateCaptions();
    AppCore& core = w.Core();
    // A directory entry for dj is added first, and the routed hit line names dj, so exactly one
    // hit is expected.
    ASSERT_TRUE(core.Directory().OnlineUsers().AddUser("#dj##10.0.0.9#3#5#6001#7"));
    core.Wishlist().RouteHits("dj\rrain song.mp3\t1000\t128\t44100\tStereo\r");
    TWishHitModel& hits = core.Wishlist().Hits();
    ASSERT_EQ(hits.Count(), 1);
    // The Downloading state is used because its German text must start with "Wird automat", and
    // the column is then checked for that text's full width.
    hits.SetState(0, TWishHitModel::HitState::Downloading);
    const QString state = hits.Cell(0, TWishHitModel::State);
    ASSERT_TRUE(state.startsWith("Wird automat")) << state.toStdString();

    w.PageControl1->setCurrentWidget(w.TabSheetWishlist);
    w.showMaximized();
    QTreeView* view = w.TabSheetWishlist->WishHitsListView;
    ASSERT_TRUE(WaitUntil([&] { return w.isMaximized() && view->isVisible(); }));
    // The list has room to spare: the state is not cut short.
    const int needed = view->fontMetrics().horizontalAdvance(state);
    // Allows up to 2 seconds for the column to widen after the window is maximized.
    EXPECT_TRUE(
        WaitUntil([&] { return view->header()->sectionSize(TWishHitModel::State) > needed; }, 2000))
        << view->header()->sectionSize(TWishHitModel::State) << " for " << needed;
    EXPECT_LE(view->header()->length(), view->viewport()->width());
}

// kSettled stores no login, so the login dialog opens at start. The callback runs each refusal in
// turn before the final accepted apply.
TEST(LoginDialog, OpensAtStartWithoutLoginAndApplyValidatesThenLogsIn) {
    WindowRun run;
    TForm1& w = run.Create();
    TempFolder shared;
    const QString music = QDir::cleanPath(shared.Path());
    QStringList seen;
    ModalDriver driver([&](QWidget* modal) {
        if (modal != w.LoginForm) return false;
        TLoginForm* f = w.LoginForm;
        // With no ConnectionType stored, the combo starts with nothing selected (-1).
        seen << QString::number(f->ConnectionType_Combo->currentIndex());
        f->Nick_Edit->setText("a#b");
        // A nick containing "#" is refused, and the dialog stays open.
        f->btnOptionsApply->click();
        seen << QString::number(f->isVisible());
        f->Nick_Edit->setText("ann");
        f->Password_Edit->setText("123456789");
        f->ConnectionType_Combo->setCurrentIndex(3);
        f->Shared_Edit->setText("/no/such/music");
        // This apply brings the second message, entry 51 of the generated table. The dialog stays
        // open.
        f->btnOptionsApply->click();
        seen << QString::number(f->isVisible());
        f->Password_Edit->setText("pw");
        // Password "pw" passes, and the shared folder is refused next.
        f->btnOptionsApply->click();
        // A shared folder that does not exist is refused before anything is stored.
        seen << QString::number(f->isVisible());
        f->Shared_Edit->setText(music);
        f->btnOptionsApply->click();
        return true;
    });
    run.Show();
    // The first value is the initial combo index; each later value records that the dialog was
    // still visible after a refused apply.
    EXPECT_EQ(seen, QStringList({"-1", "1", "1", "1"}));
    ASSERT_EQ(run.ui.Messages().size(), 4) << run.ui.Messages().join(" | ").toStdString();
    EXPECT_TRUE(run.ui.Messages()[0].startsWith("The nick name may not contain"));
    EXPECT_EQ(run.ui.Messages()[1], "E51");
    EXPECT_EQ(run.ui.Messages()[2], "The shared folder cannot be used: The folder /no/such/music "
                                    "does not exist. Please choose a folder that exists.");
    EXPECT_TRUE(run.ui.Messages()[3].startsWith("Quaver will now scan the shared folder"));
    EXPECT_EQ(w.LoginForm->result(), QDialog::Accepted);
    EXPECT_EQ(run.Ini("Options", "NickName"), "ann");
    EXPECT_EQ(run.Ini("Options", "ConnectionType"), "3");
    // The shared folder is stored with a trailing slash.
    EXPECT_EQ(run.Ini("Options", "BaseDir"), music + "/");
    // No directory answers here: the status says it is logging in, or that it cannot reach it.
    EXPECT_TRUE(QStringList({"E134", "E174"}).contains(w.StatusBar1->text()))
        << w.StatusBar1->text().toStdString();
}

TEST(LoginDialog, CancelDropsTheEdits) {
    WindowRun run(kOnline);
    TForm1& w = run.Show();
    TLoginForm* f = w.LoginForm;
    ModalDriver driver([&](QWidget* modal) {
        if (modal != f) return false;
        f->Nick_Edit->setText("zed");
        f->ConnectionType_Combo->setCurrentIndex(1);
        // Calls the cancel handler directly; the edits are dropped and the fields show the stored
        // values again.
        f->btnOptionsCancelClick();
        return true;
    });
    // exec runs the dialog modally, and the driver's callback acts while it is open.
    EXPECT_EQ(f->exec(), QDialog::Rejected);
    EXPECT_EQ(f->Nick_Edit->text(), "ann");
    EXPECT_EQ(f->ConnectionType_Combo->currentIndex(), 7);
    EXPECT_EQ(run.Ini("Options", "NickName"), "ann");
}

TEST(ConfigurationDialog, ShowsStoredValuesAndOkWritesThem) {
    WindowRun run(kOnline + "[General_Options]\nMaxSimDownloadsIndex=1\n");
    TForm1& w = run.Show();
    TfrmConfiguration* f = w.frmConfiguration;
    QList<int> shown;
    ModalDriver driver([&](QWidget* modal) {
        if (modal != f) return false;
        shown << f->DownloadsCombo->currentIndex() << f->UploadsCombo->currentIndex()
              << f->CheckBoxPing->isChecked();
        f->DownloadsCombo->setCurrentIndex(4);
        f->UploadsCombo->setCurrentIndex(4);
        f->CheckBoxPing->setChecked(true);
        f->BitBtn1->click();
        return true;
    });
    w.Options1->trigger();
    // Stored index 1 for downloads; the uploads combo shows 2 and the ping box is unchecked, with
    // neither stored.
    EXPECT_EQ(shown, QList<int>({1, 2, 0}));
    EXPECT_EQ(run.Ini("General_Options", "MaxSimDownloadsIndex"), "4");
    EXPECT_EQ(run.Ini("General_Options", "MaxSimUploadsIndex"), "4");
    EXPECT_EQ(run.Ini("Options", "AllowPing"), "1");
    // Index 4 stands for 5 simultaneous transfers, applied at once to uploads and downloads.
    EXPECT_EQ(w.Core().Transfers().MaxSimUploads(), 5);
    // The downloads' slots too, at once.
    EXPECT_EQ(w.Core().Transfers().MaxSimDownloads(), 5);
}

TEST(ConfigurationDialog, CancelWritesNothing) {
    WindowRun run(kOnline);
    TForm1& w = run.Show();
    // The file's bytes before the dialog opens, compared byte for byte after Cancel.
    const QByteArray before = ReadFileBytes(run.data.File("Quaver.ini"));
    ModalDriver driver([&](QWidget* modal) {
        if (modal != w.frmConfiguration) return false;
        w.frmConfiguration->DownloadsCombo->setCurrentIndex(9);
        w.frmConfiguration->BitBtn2->click();
        return true;
    });
    w.Options1->trigger();
    EXPECT_EQ(ReadFileBytes(run.data.File("Quaver.ini")), before);
}

TEST(FirstRun, LanguageAndDisclaimerOpenAboveTheLoginDialog) {
    // A null ini writes no settings file, so the first-run questions are asked.
    WindowRun run(QByteArray{});
    TForm1& w = run.Create();
    QStringList order;
    QString disclaimer;
    ModalDriver driver([&](QWidget* modal) {
        const QString name = modal->objectName();
        // Each dialog is recorded once, in the order it first appears.
        if (!order.contains(name)) order << name;
        if (modal == w.dlgSelectLanguage) {
            w.dlgSelectLanguage->btnOk->click();
        } else if (modal == w.DisclaimerForm) {
            disclaimer = w.DisclaimerForm->Memo1->toPlainText();
            w.DisclaimerForm->btnAccept->click();
        } else if (modal == w.LoginForm && order.contains("DisclaimerForm")) {
            w.LoginForm->btnOptionsCancel->click();
            return true;
        }
        return false;
    });
    w.show();
    ASSERT_TRUE(WaitUntil([&] { return run.ready > 0; }, 10000)) << order.join(",").toStdString();
    EXPECT_EQ(order, QStringList({"LoginForm", "dlgSelectLanguage", "DisclaimerForm"}));
    // The disclaimer joins entries 115 to 120 with spaces.
    EXPECT_EQ(disclaimer, "E115 E116 E117 E118 E119 E120");
    EXPECT_EQ(run.Ini("Options", "FirstTime"), "0");
    EXPECT_EQ(run.Ini("Options", "AcceptTerms"), "1");
    // Clicking OK without choosing stores English, the table already present.
    EXPECT_EQ(run.Ini("General", "Language"), "English");
    // Cancelled: nothing of the login was stored, the program stays offline.
    EXPECT_EQ(run.Ini("Options", "NickName"), "<absent>");
}

TEST(FirstRun, DisclaimerExitEndsWithoutAcceptance) {
    WindowRun run(QByteArray{});
    TForm1& w = run.Create();
    ModalDriver driver([&](QWidget* modal) {
        if (modal == w.dlgSelectLanguage) w.dlgSelectLanguage->btnCancel->click();
        if (modal != w.DisclaimerForm) return false;
        w.DisclaimerForm->btnExit->click();
        return true;
    });
    // The first-run questions are asked directly, without showing the window.
    w.Core().FirstStart().AskQuestions();
    EXPECT_EQ(run.quits, QList<int>({0}));
    EXPECT_EQ(run.Ini("Options", "AcceptTerms"), "<absent>");
    EXPECT_EQ(run.Ini("Options", "FirstTime"), "<absent>");
}

TEST(LanguageDialog, ListsTheFilesAndOkSwitchesEveryCaption) {
    WindowRun run(kOnline);
    // A German table with only entries 74 and 77; every other caption falls back to English.
    run.data.Write("Language/German.txt", "74.Plaudern\r\n\r\n77.Suche\r\n\r\n");
    TForm1& w = run.Show();
    QStringList listed;
    ModalDriver driver([&](QWidget* modal) {
        if (modal != w.dlgSelectLanguage) return false;
        QListWidget* list = w.dlgSelectLanguage->lstboxLanguages;
        for (int i = 0; i < list->count(); ++i)
            listed << list->item(i)->text();
        // The index is found by name, since the list's order comes from the files.
        list->setCurrentRow(int(listed.indexOf("German")));
        w.dlgSelectLanguage->btnOk->click();
        return true;
    });
    EXPECT_EQ(w.dlgSelectLanguage->exec(), QDialog::Accepted);
    EXPECT_EQ(listed, QStringList({"English", "German"}));
    EXPECT_EQ(run.Ini("General", "Language"), "German");
    EXPECT_EQ(w.PageControl1->tabText(0), "Plaudern");
    EXPECT_EQ(w.TabSheet1->Button_Search->text(), "Suche");
    EXPECT_EQ(w.TabSheet1->GroupBox4->title(), "E79"); // missing in German: English
}

TEST(AboutBox, ShowsNameVersionAndOpensItsLinks) {
    WindowRun run(kOnline);
    TForm1& w = run.Show();
    // FormShow is called directly to fill the fields without showing the box.
    w.AboutBox->FormShow();
    EXPECT_EQ(w.AboutBox->ProductName->text(), "Orlo's Quaver");
    EXPECT_EQ(w.AboutBox->Version->text(), "4.0");
    EXPECT_TRUE(w.AboutBox->HomePageLabel->text().contains("http://127.0.0.1:9/"));
    // Emitted as a click on the link would be. The fake interface records each URL opened.
    emit w.AboutBox->EMailLabel->linkActivated("mailto:support@quaver.example");
    w.OnlineHelp1->trigger();
    EXPECT_EQ(run.ui.Urls(), QStringList({"mailto:support@quaver.example",
                                          "http://127.0.0.1:9/quaver/help.html"}));
}

TEST(MainWindow, KeysGoToTheGameBeforeTheControlsWhileItIsShown) {
    WindowRun run(kOnline);
    TForm1& w = run.Show();
    TTetrisView* game = w.TabSheetGames->TetrisPanel;
    w.PageControl1->setCurrentWidget(w.TabSheetGames);
    game->Game().Start();
    // One tick after Start puts a figure on the board, so its column can be read.
    game->Game().Tick();
    const int x = game->Game().FigureX();

    // The tab bar would take Left for itself; the game gets it first.
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    // Sent to the tab bar, not the game; the figure still moves one column left, and the page
    // stays.
    QApplication::sendEvent(w.PageControl1->tabBar(), &left);
    EXPECT_EQ(game->Game().FigureX(), x - 1);
    EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheetGames);

    w.PageControl1->setCurrentWidget(w.TabSheet1);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    // With the search page current, the key reaches the edit, and the figure does not move.
    QApplication::sendEvent(w.TabSheet1->editSearch, &again);
    EXPECT_EQ(game->Game().FigureX(), x - 1);
}
