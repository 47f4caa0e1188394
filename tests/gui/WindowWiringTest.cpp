// Every control the window offers is wired to something: a button nobody listens to, a menu item
// whose trigger goes nowhere or a list whose double click or context menu is dead would look
// fine and do nothing when a person uses it.
#include "gui/WindowNetwork.h"

#include "gui/ChatPage.h"
#include "gui/SearchPage.h"
#include "gui/TransfersPage.h"
#include "gui/UsersPage.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QTabBar>
#include <QTreeView>

namespace {

// QObject::isSignalConnected is protected; a pointer to it taken through a subclass is not.
struct SignalPeek : QObject {
    using QObject::isSignalConnected;
};

template <typename Signal> bool Connected(const QObject* object, Signal signal) {
    return (object->*(&SignalPeek::isSignalConnected))(QMetaMethod::fromSignal(signal));
}

TEST(WindowWiring, EveryButtonMenuItemAndListGestureReachesSomething) {
    WindowNetwork net("127.0.13.7", "127.0.13.8");
    ASSERT_FALSE(net.AddPeerSong("Any Song.mp3").isEmpty());
    ASSERT_NO_FATAL_FAILURE(net.StartPeer());
    TForm1& w = net.ShowWindow();

    QStringList dead;
    int actions = 0;
    for (QAction* a : w.findChildren<QAction*>()) {
        // A menu's own entry in its parent menu opens the menu; separators do nothing by design.
        if (a->isSeparator() || a->menu() || a->objectName().isEmpty()) continue;
        ++actions;
        if (!Connected(a, &QAction::triggered)) dead << "menu item " + a->objectName();
    }
    int buttons = 0;
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
        // The tab bars' scroll arrows and the menu bar's overflow button belong to Qt.
        if (qobject_cast<QTabBar*>(b->parentWidget()) || b->objectName().isEmpty() ||
            b->objectName().startsWith("qt_"))
            continue;
        // A dialog's check box is read when its OK is pressed.
        if (b->isCheckable() && b->window() != &w && qobject_cast<QDialog*>(b->window())) continue;
        ++buttons;
        if (!Connected(b, &QAbstractButton::clicked) && !Connected(b, &QAbstractButton::toggled))
            dead << "button " + b->objectName();
    }
    for (QTreeView* v : w.findChildren<QTreeView*>()) {
        if (v->contextMenuPolicy() == Qt::CustomContextMenu &&
            !Connected(v, &QWidget::customContextMenuRequested))
            dead << "context menu of " + v->objectName();
    }
    // The lists a double click acts on: download, message, play.
    for (QTreeView* v : {w.TabSheet1->ResultListView, w.TabSheet5->UsersOnlineListView,
                         w.TabSheet5->UsersOnlineFilesListView, w.TabSheet6->FavoritesFilesListView,
                         w.TabSheet2->downListView}) {
        if (!Connected(v, &QAbstractItemView::doubleClicked))
            dead << "double click of " + v->objectName();
        if (v->contextMenuPolicy() != Qt::CustomContextMenu)
            dead << "no context menu on " + v->objectName();
    }
    for (QLineEdit* e : {w.TabSheet1->editSearch, w.tabsheetChat->editCommand})
        if (!Connected(e, &QLineEdit::returnPressed)) dead << "Enter in " + e->objectName();

    // The window's own classes (pages, dialogs, views) announce what a person did with signals;
    // each of them must have a listener.
    for (QObject* o : w.findChildren<QObject*>()) {
        const QMetaObject* meta = o->metaObject();
        if (!QByteArray(meta->className()).startsWith('T')) continue;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() != QMetaMethod::Signal) continue;
            if (!(o->*(&SignalPeek::isSignalConnected))(m))
                dead << QString("signal %1::%2 of %3")
                            .arg(meta->className(), m.name(), o->objectName());
        }
    }

    EXPECT_GT(actions, 15);
    EXPECT_GT(buttons, 30);
    EXPECT_TRUE(dead.isEmpty()) << dead.join("\n").toStdString();
}

} // namespace
