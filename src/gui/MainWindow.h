#pragma once
// The main window: seven tab pages, menus, status line and tray icon, a view over AppCore. Closing
// it hides the program to the tray; only the tray's Exit ends it.
#include "app/AppCore.h"
#include "gui/WindowLayout.h"

#include <QMainWindow>

#include <memory>

class GuiUserInterface;
class QAction;
class QKeyEvent;
class QLabel;
class QMenu;
class QProgressDialog;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QTreeView;
class TAboutBox;
class TChatPage;
class TDisclaimerForm;
class TDownloadsPage;
class TFavoritesPage;
class TGamesPage;
class TLoginForm;
class TOnlineUsersPage;
class TSearchPage;
class TUploadsPage;
class TWishlistPage;
class TdlgSelectLanguage;
class TfrmConfiguration;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // A view over core, which must outlive it: registers as its front end and runs its Create.
    explicit TForm1(AppCore& core, QWidget* parent = nullptr);
    ~TForm1() override;

    AppCore& Core() { return m_core; }

    // Where the desktop has no tray, closing minimizes and File > Exit ends the program.
    bool TrayAvailable() const { return m_trayAvailable; }
    void SetTrayAvailable(bool available) { m_trayAvailable = available; }

    // Reloads the language named in the settings and sets every translated caption.
    void UpdateCaptions();
    // Sets every translated caption from the tables as they are.
    void ApplyCaptions();

    WindowLayout CurrentLayout() const;
    void ApplyLayout(const WindowLayout& layout);
    // Moves and shrinks the shown window, frame included, into its screen's free area.
    void KeepFrameOnScreen();

    // Menu handlers.
    void Options1Click();
    void TellaFriend1Click();
    void Exit2Click();
    void OnlineHelp1Click();
    void OrlosSoftware2Click();
    void About1Click();
    // Tray menu handlers.
    void Open1Click();
    void OrlosSoftware1Click();
    void Exit1Click();

    void PageControl1Change(int index);
    // Opens a "Send Message" window for the user selected in the online user list.
    void SendMessage_ButtonClick();
    // Opens an "Incoming Message" window for a message that arrived.
    void ShowIncomingMessage(const QByteArray& sender, const QByteArray& text);
    // A tray notice, when notices are on (Options TrayNotices) and the window is hidden or not
    // active; NoticeRequested tells that one was asked for.
    void Notice(const QString& title, const QString& text);
    // A key pressed anywhere in the window; true when the falling-blocks game took it.
    bool FormKeyDown(QKeyEvent* event);

    QTabWidget* PageControl1;
    TChatPage* tabsheetChat;
    TSearchPage* TabSheet1;
    TWishlistPage* TabSheetWishlist;
    TOnlineUsersPage* TabSheet5;
    TFavoritesPage* TabSheet6;
    TDownloadsPage* TabSheet2;
    TUploadsPage* TabSheet3;
    TGamesPage* TabSheetGames;
    QLabel* StatusBar1;
    QWidget* BannerPanel;
    QLabel* Label3;

    QAction* Options1;
    QAction* TellaFriend1;
    QAction* Exit2;
    QAction* OnlineHelp1;
    QAction* OrlosSoftware2;
    QAction* About1;
    QMenu* PopupMenu1;
    QAction* Open1;
    QAction* OrlosSoftware1;
    QAction* Exit1;
    QSystemTrayIcon* CoolTrayIcon1;

    TDisclaimerForm* DisclaimerForm;
    TLoginForm* LoginForm;
    TdlgSelectLanguage* dlgSelectLanguage;
    TAboutBox* AboutBox;
    TfrmConfiguration* frmConfiguration;

signals:
    void NoticeRequested(const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildPages();
    // Every list view of the pages.
    QList<QTreeView*> ListViews() const;
    void BuildMenus();
    void BuildTray();
    void ConnectCore();
    // "Wishlist (n)": the tab tells how many wishes there are.
    void UpdateWishlistTabCaption();
    QString m_wishlistCaption = QStringLiteral("Wishlist");
    void CreateDialogs();
    void WindowShown();
    void ConnectMessages();
    // The tray shows a waiting message by flashing.
    void SetTrayFlashing(bool flashing);
    void ConnectNotices();

    std::unique_ptr<GuiUserInterface> m_ui;
    AppCore& m_core;
    QProgressDialog* m_scanProgress = nullptr;
    bool m_trayAvailable = false;
    bool m_shown = false;
    QTimer* m_trayFlash = nullptr;
    bool m_trayBlank = false;
};
