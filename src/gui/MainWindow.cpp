/*
 * Builds the main window, with its tab pages, menus, tray icon and status bar, and wires them to
 * the AppCore services. Construction keeps a fixed order: pages, menus and tray are built, the
 * user interface is handed to the core, signals are connected and pages bound, the core is
 * created, the stored layout applied, and only then are the dialogs made, so handlers that can
 * fire earlier test the dialog pointers first. Translated captions come from tables that map
 * object names to text numbers. Closing hides the window in the tray unless the core is exiting,
 * and Exit1Click saves the filters and layout on the way out.
 */
#include "gui/MainWindow.h"
#include "base/ProgramInfo.h"

#include "app/Language.h"
#include "base/ErrorLog.h"
#include "base/Launcher.h"
#include "base/SettingsRegistry.h"
#include "chat/ChatFrontEnd.h"
#include "chat/Conversations.h"
#include "chat/PrivateMessages.h"
#include "gui/About.h"
#include "gui/ChatChannels.h"
#include "gui/ChatPage.h"
#include "gui/Configuration.h"
#include "gui/Disclaimer.h"
#include "gui/FittingTabs.h"
#include "gui/GamesPage.h"
#include "gui/GuiUserInterface.h"
#include "gui/ListViews.h"
#include "gui/LoginForm.h"
#include "gui/MessageWindows.h"
#include "gui/QuaverIcon.h"
#include "gui/SearchPage.h"
#include "gui/SelectLanguage.h"
#include "gui/TetrisView.h"
#include "gui/TransfersPage.h"
#include "gui/UsersPage.h"
#include "gui/WishlistPage.h"
#include "search/SearchResults.h"
#include "search/WishlistService.h"
#include "transfer/Downloads.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferService.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// Pairs an object name, looked up with findChild, with the number handed to txt for its translated
// text.
struct Caption {
    const char* Name;
    int Number;
};

// The translated captions of the main window, by component name.
const Caption kMainCaptions[] = {
    {"Label1", 145},
    {"Label7", 146},
    {"Label8", 147},
    {"Label9", 148},
    {"tabsheetChat", 74},
    {"TabSheet1", 77},
    {"TabSheet5", 102},
    {"TabSheet6", 108},
    {"TabSheet2", 149},
    {"TabSheet3", 150},
    {"Options1", 111},
    {"GroupBox3", 76},
    {"GroupBox4", 79},
    {"Button_Search", 77},
    {"Label5", 122},
    {"minBitrateLabel", 80},
    {"Label4", 81},
    {"Label6", 82},
    {"Label2", 83},
    {"Label3", 114},
    {"btnJoinChatChannel", 72},
    {"btnLeaveChatChannel", 73},
    {"Button_Download", 91},
    {"Button6", 91},
    {"DownloadSelected_Button", 91},
    {"Button_Abort", 100},
    {"Button_Play", 101},
    {"AddToFavorites_Button", 106},
    {"SendMessage_Button", 107},
    {"RemoveUser_Button", 109},
    {"File1", 154},
    {"Help1", 155},
    {"TellaFriend1", 156},
    {"Exit2", 157},
    {"OnlineHelp1", 158},
    {"OrlosSoftware2", 159},
    {"About1", 160},
    {"Open1", 161},
    {"OrlosSoftware1", 159},
    {"Exit1", 157},
    {"Button3", 162},
    {"Button_Stop", 163},
    {"Button1", 165},
    {"OKBtn", 15},
    {"CancelBtn", 16},
    {"SearchTheWebCheck", 164},
    {"Download1", 168},
    {"AddToFavorites2", 169},
    {"AddToFavorites1", 169},
    {"SendMessage1", 176},
    {"RemoveUser1", 177},
    {"UsersOnlineFilesDownload1", 168},
    {"FavoritesFilesDownload1", 168},
    {"ResumeLater1", 166},
    {"Abort1", 167},
    {"Play1", 101},
    {"Button_Resume", 232},
    {"ResumeNow1", 232},
    {"Button_Remove", 234},
    {"Remove1", 234},
    {"Button_Clear", 235},
    {"ClearFinished1", 235},
    {"Button_ClearUploads", 235},
    {"ClearUploads1", 235},
    {"Button_OpenFolder", 236},
    {"OpenFolder1", 237},
    {"Button_StopUpload", 238},
    {"StopUpload1", 238},
    {"TabSheetGames", 178},
    {"LabelNext", 187},
    {"LabelLevel", 186},
    {"LabelScore", 185},
    {"SpeedButton1", 196},
    {"SpeedButton2", 197},
    {"SpeedButton3", 198},
    {"SpeedButton4", 199},
    {"SpeedButton5", 200},
    {"SpeedButton6", 201},
    {"SpeedButton7", 202},
    {"AddToWishlist_Button", 203},
    {"WishesLabel", 205},
    {"RemoveWish_Button", 206},
    {"RemoveWish1", 206},
    {"AutoDownload1", 207},
    {"WishLimitLabel", 220},
    {"WishDownload_Button", 91},
    {"WishDownload1", 168},
};

// Searched inside the configuration dialog only, so names such as Label1 or Button1 that also
// exist in the main window do not clash.
const Caption kConfigurationCaptions[] = {
    {"CheckBoxPing", 151}, {"GroupBox3", 152}, {"Label1", 153},  {"GroupBox1", 110},
    {"TabSheet1", 112},    {"GroupBox5", 123}, {"Button1", 124}, {"Button2", 250},
    {"Label2", 192},       {"GroupBox2", 193}, {"BitBtn1", 15},  {"BitBtn2", 16},
};

const Caption kLanguageCaptions[] = {{"btnOk", 15}, {"btnCancel", 16}, {"Button1", 194}};

const Caption kLoginCaptions[] = {
    {"GroupBox1", 128}, {"Label1", 36},          {"Label2", 43},           {"Label3", 38},
    {"Label4", 37},     {"Label5", 39},          {"Label6", 41},           {"Label7", 42},
    {"Label8", 40},     {"btnOptionsApply", 46}, {"btnOptionsCancel", 47},
};

// Column captions by column index; -1 keeps the column's own caption.
const QList<int> kResultColumns = {84, 85, 86, 87, 88, 89, 129, 90};
// The download list's "User" has a word of its own: "Benutzer" would not leave every column its
// caption at the default size.
const QList<int> kDownloadColumns = {84, 85, -1, 89, 97, 98, 240};
const QList<int> kUploadColumns = {88, -1, 97, 85, 35, 84};
const QList<int> kUserColumns = {37, 41, 130, 131, 129};
const QList<int> kFileColumns = {84, 85, 86, 87, 90};

// Sets the caption of a label, button, group, menu item or tab page.
void SetCaption(QObject* target, const QString& text) {
    // The casts go from the most specific kind: a QAction is no widget at all, and a QMenu must be
    // caught before the last branch, which takes any remaining widget to be a tab page.
    if (auto* action = qobject_cast<QAction*>(target)) {
        action->setText(text);
    } else if (auto* menu = qobject_cast<QMenu*>(target)) {
        menu->setTitle(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(target)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(target)) {
        label->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(target)) {
        group->setTitle(text);
    } else if (auto* page = qobject_cast<QWidget*>(target)) {
        // A tab page's parent is the QTabWidget's internal QStackedWidget, whose parent is the
        // QTabWidget; a widget that is not inside a tab widget gets no caption.
        auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
        auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
        if (tabs) tabs->setTabText(tabs->indexOf(page), text);
    }
}

// For each entry the roots are searched in the given order and only the first root holding a child
// of that name gets the caption; an entry whose name is under no root is skipped.
template <size_t N> void SetCaptions(const QList<QObject*>& roots, const Caption (&table)[N]) {
    for (const Caption& c : table) {
        for (QObject* root : roots) {
            if (QObject* target = root->findChild<QObject*>(c.Name)) {
                SetCaption(target, txt(c.Number));
                break;
            }
        }
    }
}

// Only positive numbers are applied, so -1 leaves that column's caption as it is; columns beyond
// the list's length are not touched.
void SetColumnCaptions(QTreeView* view, const QList<int>& numbers) {
    for (int c = 0; c < numbers.size(); ++c)
        if (numbers[c] > 0) SetColumnCaption(view, c, txt(numbers[c]));
}

} // namespace

TForm1::TForm1(AppCore& core, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<GuiUserInterface>(this)), m_core(core) {
    setObjectName("Form1");
    setWindowTitle(QString::fromLatin1(ProgramInfo::Caption));
    setWindowIcon(QuaverIcon());
    setMinimumSize(480, 400);
    // Read once; closing, the two Exit items and the notices all follow this value for the rest of
    // the run.
    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();

    BuildPages();
    BuildMenus();
    BuildTray();

    // The core gets its user interface before its signals are connected and before Create runs.
    m_core.SetUserInterface(m_ui.get());
    ConnectCore();
    tabsheetChat->Bind(m_core.Chat());
    ConnectMessages();
    ConnectNotices();
    TabSheet1->Bind(m_core);
    TabSheetWishlist->Bind(m_core);
    // Create runs only after every page is bound and every signal connected, so anything it emits
    // already reaches the window.
    m_core.Create();

    // Restores position, size, column widths and panel widths; the search combos then take the
    // core's remembered filter choices, converted from the core's index to the box's index.
    ApplyLayout(WindowLayout::Read(m_core.Settings()));
    TabSheet1->MinBitrateCombo->setCurrentIndex(
        SearchChoices::MinBitrateBoxIndex(m_core.Search().MinBitrateIndex()));
    TabSheet1->MinFreqCombo->setCurrentIndex(
        SearchChoices::MinFrequencyBoxIndex(m_core.Search().MinFrequencyIndex()));
    TabSheet1->MinSpeedCombo->setCurrentIndex(
        SearchChoices::MinSpeedBoxIndex(m_core.Search().MinSpeedIndex()));
    TabSheet1->MaxResultsCombo->setCurrentIndex(
        SearchChoices::MaxResultsBoxIndex(m_core.Search().MaxSearchResultsIndex()));

    // The dialogs come last; until then the handlers that open or fill them find null pointers and
    // do nothing.
    CreateDialogs();
    // Sees every event of the application, so the Games tab can take keys whatever widget has the
    // focus; the destructor removes it first.
    qApp->installEventFilter(this);
}

TForm1::~TForm1() {
    qApp->removeEventFilter(this);
    // Timers stop and the interface pointer is cleared before the widgets are destroyed, so the
    // core no longer reaches into a window being torn down.
    m_core.StopTimers();
    m_core.SetUserInterface(nullptr);
}

void TForm1::BuildPages() {
    PageControl1 = new TFittingTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    tabsheetChat = new TChatPage(PageControl1);
    tabsheetChat->setObjectName("tabsheetChat");
    TabSheet1 = new TSearchPage(PageControl1);
    TabSheet1->setObjectName("TabSheet1");
    TabSheetWishlist = new TWishlistPage(PageControl1);
    TabSheetWishlist->setObjectName("TabSheetWishlist");
    TabSheet5 = new TOnlineUsersPage(PageControl1);
    TabSheet5->setObjectName("TabSheet5");
    TabSheet6 = new TFavoritesPage(PageControl1);
    TabSheet6->setObjectName("TabSheet6");
    TabSheet2 = new TDownloadsPage(PageControl1);
    TabSheet2->setObjectName("TabSheet2");
    TabSheet3 = new TUploadsPage(PageControl1);
    TabSheet3->setObjectName("TabSheet3");
    TabSheetGames = new TGamesPage(PageControl1);
    TabSheetGames->setObjectName("TabSheetGames");
    PageControl1->addTab(tabsheetChat, "Chat");
    PageControl1->addTab(TabSheet1, "Search");
    PageControl1->addTab(TabSheetWishlist, "Wishlist");
    PageControl1->addTab(TabSheet5, "Online Users");
    PageControl1->addTab(TabSheet6, "Favorites");
    PageControl1->addTab(TabSheet2, "Downloads");
    PageControl1->addTab(TabSheet3, "Uploads");
    PageControl1->addTab(TabSheetGames, "Games");
    connect(PageControl1, &QTabWidget::currentChanged, this, &TForm1::PageControl1Change);

    // The advertising panel below the pages carries no banner; it stays folded away.
    BannerPanel = new QWidget(this);
    BannerPanel->setObjectName("BannerPanel");
    Label3 = new QLabel("Please visit our sponsor:", BannerPanel);
    Label3->setObjectName("Label3");
    (new QHBoxLayout(BannerPanel))->addWidget(Label3);
    BannerPanel->hide();

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(BannerPanel);
    setCentralWidget(central);

    // The name column of every list takes the width the window gives beyond the other columns.
    for (QTreeView* view : ListViews())
        StretchColumn(view, view == TabSheet3->UploadsListView           ? 5
                            : view == TabSheetWishlist->WishHitsListView ? TWishHitModel::File
                                                                         : 0);

    StatusBar1 = new QLabel(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setTextFormat(Qt::PlainText);
    // The login's line gets stretch 1, which pushes the permanent reach label to the right end of
    // the bar.
    statusBar()->addWidget(StatusBar1, 1);
    // Whether others can reach this client, beside the login's line.
    auto* reach = new QLabel(this);
    reach->setObjectName("ReachStatus");
    reach->setTextFormat(Qt::PlainText);
    statusBar()->addPermanentWidget(reach);
    // Each finished check replaces the text with its port and its TCP and UDP verdicts.
    connect(&m_core.Reachability(), &ReachabilityService::ReachChecked, reach,
            [reach](int port, TReachClient::Reach tcp, TReachClient::Reach udp) {
                reach->setText(TReachClient::Text(port, tcp, udp));
            });
    connect(&m_core.Reachability(), &ReachabilityService::PortMappingChanged, reach,
            [reach](const PortMap::Mapping& m) {
                // Said until the next check's answer: searches go to 3593 only.
                if (m.Proto == PortMap::Protocol::Udp && m.Mapped() &&
                    m.ExternalPort != m.LocalPort)
                    reach->setText(m.Text);
            });
}

// The nine report lists of the pages; BuildPages sets their stretch columns and ApplyCaptions
// refits them after new captions.
QList<QTreeView*> TForm1::ListViews() const {
    return {TabSheet1->ResultListView,           TabSheet2->downListView,
            TabSheet3->UploadsListView,          TabSheet5->UsersOnlineListView,
            TabSheet5->UsersOnlineFilesListView, TabSheet6->FavoritesListView,
            TabSheet6->FavoritesFilesListView,   TabSheetWishlist->WishListView,
            TabSheetWishlist->WishHitsListView};
}

void TForm1::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    // The menu and action object names are what kMainCaptions looks for; a name that is not set
    // keeps its English text.
    file->setObjectName("File1");
    Options1 = file->addAction("Options", this, &TForm1::Options1Click);
    Options1->setObjectName("Options1");
    TellaFriend1 = file->addAction("&Tell a Friend!", this, &TForm1::TellaFriend1Click);
    TellaFriend1->setObjectName("TellaFriend1");
    file->addSeparator();
    Exit2 = file->addAction("E&xit", this, &TForm1::Exit2Click);
    Exit2->setObjectName("Exit2");

    QMenu* help = menuBar()->addMenu("&Help");
    help->setObjectName("Help1");
    OnlineHelp1 = help->addAction("&Online Help", this, &TForm1::OnlineHelp1Click);
    OnlineHelp1->setObjectName("OnlineHelp1");
    help->addSeparator();
    OrlosSoftware2 = help->addAction("&Orlo's &Software", this, &TForm1::OrlosSoftware2Click);
    OrlosSoftware2->setObjectName("OrlosSoftware2");
    About1 = help->addAction("&About", this, &TForm1::About1Click);
    About1->setObjectName("About1");
}

void TForm1::BuildTray() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Open1 = PopupMenu1->addAction("&Open", this, &TForm1::Open1Click);
    Open1->setObjectName("Open1");
    PopupMenu1->addSeparator();
    OrlosSoftware1 = PopupMenu1->addAction("&Orlo's Software", this, &TForm1::OrlosSoftware1Click);
    OrlosSoftware1->setObjectName("OrlosSoftware1");
    Exit1 = PopupMenu1->addAction("E&xit", this, &TForm1::Exit1Click);
    Exit1->setObjectName("Exit1");

    // Created in every case, but shown only from WindowShown and only where a tray exists.
    CoolTrayIcon1 = new QSystemTrayIcon(QuaverIcon(), this);
    CoolTrayIcon1->setObjectName("CoolTrayIcon1");
    CoolTrayIcon1->setToolTip(QString::fromLatin1(ProgramInfo::Name));
    CoolTrayIcon1->setContextMenu(PopupMenu1);
    connect(CoolTrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Many desktops report one click rather than a double click.
                if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                    Open1Click();
            });
}

void TForm1::ConnectCore() {
    AppCore* core = &m_core;
    connect(core, &AppCore::CaptionsChanged, this, &TForm1::ApplyCaptions);
    connect(core, &AppCore::WindowShown, this, &TForm1::WindowShown);
    DirectoryService* directory = &core->Directory();
    connect(directory, &DirectoryService::StatusLineChanged, StatusBar1, &QLabel::setText);
    // The login dialog is created after these connections, so a request that comes before
    // CreateDialogs is dropped.
    connect(directory, &DirectoryService::FillLoginDialog, this, [this](const LoginInput& v) {
        if (LoginForm) LoginForm->Fill(v);
    });
    connect(directory, &DirectoryService::BlankLoginConnectionType, this, [this] {
        if (LoginForm) LoginForm->BlankConnectionType();
    });
    // The flag the signal carries is ignored; the dialog opens modally either way.
    connect(directory, &DirectoryService::NeedLogin, this, [this](bool) {
        if (LoginForm) LoginForm->exec();
    });
    connect(&core->FirstStart(), &FirstStartService::ShowLanguageDialog, this, [this] {
        if (dlgSelectLanguage) dlgSelectLanguage->exec();
    });
    connect(&core->FirstStart(), &FirstStartService::ShowDisclaimer, this, [this] {
        if (DisclaimerForm) DisclaimerForm->exec();
    });
    TabSheet5->Attach(*directory);
    TabSheet6->Attach(*directory);
    // After the user lists have their models: the files views follow their selection models.
    AttachFilesView(*core, false, TabSheet5->UsersOnlineListView,
                    TabSheet5->UsersOnlineFilesListView, TabSheet5->Button6);
    AttachFilesView(*core, true, TabSheet6->FavoritesListView, TabSheet6->FavoritesFilesListView,
                    TabSheet6->DownloadSelected_Button);
    connect(&core->Wishlist(), &WishlistService::WishesChanged, this,
            &TForm1::UpdateWishlistTabCaption);
    // The tab caption is asked from the directory again on every change to the online list.
    connect(directory, &DirectoryService::OnlineUsersChanged, this, [this] {
        PageControl1->setTabText(PageControl1->indexOf(TabSheet5),
                                 m_core.Directory().OnlineUsersTabCaption());
    });
    // A large shared folder takes a while: the window shows how far the scan got.
    connect(core, &AppCore::ScanStarted, this, [this] {
        // Made on the first scan and reused by every later one.
        if (!m_scanProgress) {
            m_scanProgress = new QProgressDialog(this);
            m_scanProgress->setObjectName("ScanProgress");
            m_scanProgress->setWindowTitle(QString::fromLatin1(ProgramInfo::Name));
            // No cancel button and a 0 to 0 range make it a busy indicator that cannot stop the
            // scan.
            m_scanProgress->setCancelButton(nullptr);
            m_scanProgress->setRange(0, 0);
            // It appears only when the scan lasts beyond half a second, and it blocks this window
            // only.
            m_scanProgress->setMinimumDuration(500);
            m_scanProgress->setWindowModality(Qt::WindowModal);
        }
        m_scanProgress->setLabelText("Scanning the shared folder...");
        m_scanProgress->setValue(0);
    });
    // The scan runs on a worker thread and the event loop goes on: the label only follows it.
    connect(core, &AppCore::ScanProgress, this, [this](qint64 files) {
        if (!m_scanProgress) return;
        m_scanProgress->setLabelText("Scanning the shared folder: " + QString::number(files) +
                                     " files seen");
    });
    connect(core, &AppCore::ScanFinished, this, [this] {
        // With the default auto-close, reset hides the dialog; the object stays for the next scan.
        if (m_scanProgress) m_scanProgress->reset();
    });
}

void TForm1::ConnectMessages() {
    TPrivateMessages& messages = m_core.Messages();
    // Each peer conversation also has its page in Chat, with its history, times and unread count;
    // what is typed there answers as a peer message.
    m_core.Chat().SetPeerPages(true);
    connect(&messages, &TPrivateMessages::IncomingMessage, this, &TForm1::ShowIncomingMessage);
    connect(&messages, &TPrivateMessages::NeedLogin, this, [this] {
        if (LoginForm) LoginForm->exec();
    });
    connect(&messages, &TPrivateMessages::FlashingChanged, this, &TForm1::SetTrayFlashing);
    connect(TabSheet5->SendMessage_Button, &QAbstractButton::clicked, this,
            &TForm1::SendMessage_ButtonClick);
    connect(TabSheet5->UsersOnlineListView, &QAbstractItemView::doubleClicked, this,
            &TForm1::SendMessage_ButtonClick);
    connect(TabSheet5, &TOnlineUsersPage::SendMessageRequested, this,
            &TForm1::SendMessage_ButtonClick);
    // While flashing, the tray icon swaps between a blank icon and the program icon every 500 ms;
    // m_trayBlank remembers which one is showing.
    m_trayFlash = new QTimer(this);
    m_trayFlash->setInterval(500);
    connect(m_trayFlash, &QTimer::timeout, this, [this] {
        m_trayBlank = !m_trayBlank;
        CoolTrayIcon1->setIcon(m_trayBlank ? QIcon() : QuaverIcon());
    });
}

void TForm1::UpdateWishlistTabCaption() {
    const int count = m_core.Wishlist().Count();
    QString caption = m_wishlistCaption;
    if (count > 0) caption += " (" + QString::number(count) + ")";
    PageControl1->setTabText(PageControl1->indexOf(TabSheetWishlist), caption);
}

void TForm1::SendMessage_ButtonClick() {
    QItemSelectionModel* selection = TabSheet5->UsersOnlineListView->selectionModel();
    // With nothing selected no window opens; with several rows only the first in the selection
    // model's list is used, and the text of its column 0 is taken as the nick.
    if (!selection || selection->selectedRows().isEmpty()) return;
    const QString nick = selection->selectedRows().first().data().toString();
    // Owned by the main window; freed by the message service once closed.
    auto* form = new TSendMess(m_core.Messages(), this);
    form->CentreOn(this);
    form->show();
    form->Nick_Label->setText(nick);
}

void TForm1::ShowIncomingMessage(const QByteArray& sender, const QByteArray& text) {
    // One window per message, without owner, so it stays up while the main window is hidden.
    auto* form = new TMessageForm(m_core.Messages());
    form->SetMessage(sender, text);
    form->CentreOn(this);
    form->show();
}

void TForm1::Notice(const QString& title, const QString& text) {
    // No notice while the person is looking at the window: visible, active and not minimized.
    if (isVisible() && isActiveWindow() && !isMinimized()) return;
    // The notices count as on unless the setting reads false, with "True" as the default when it
    // is absent.
    if (!m_core.Settings().ReadNotFalse(Setting::Notices.Section, Setting::Notices.Key, "True"))
        return;
    // The signal goes out in every case; the balloon only when a tray exists and the icon is shown
    // on it.
    emit NoticeRequested(title, text);
    if (m_trayAvailable && CoolTrayIcon1->isVisible())
        CoolTrayIcon1->showMessage(title, text, QSystemTrayIcon::Information);
}

void TForm1::ConnectNotices() {
    // Private words, by chat or by peer message, are told; what this user said is not.
    connect(&m_core.Chat().Conversations(), &TConversations::LineAdded, this,
            [this](const QString& nick, const TConversationLine& line) {
                // The preview is cut to the first 200 characters of the line.
                if (!line.Outgoing) Notice("Message from " + nick, line.Text.left(200));
            });
    // The download list exists once the window was first shown.
    connect(&m_core, &AppCore::Ready, this, [this] {
        TDownloads* downloads = m_core.Transfers().Downloads();
        // Without a download list no notice is wired for downloads in this run.
        if (!downloads) return;
        connect(downloads, &TDownloads::DownloadChanged, this,
                [this](const QString& state, const QString& path, const QString&, const QString&,
                       const QString& check) {
                    // A song's "done" comes once its frames were checked, with the verdict.
                    if (state != "done") return;
                    const QString name = QFileInfo(path).fileName();
                    // A check text beginning with "damaged" chooses the damaged wording; the
                    // notice names only the file, not its folder.
                    Notice(check.startsWith("damaged") ? "Download damaged" : "Download finished",
                           name);
                });
    });
}

void TForm1::SetTrayFlashing(bool flashing) {
    // The timer is made in ConnectMessages; a call before then does nothing.
    if (!m_trayFlash) return;
    if (flashing) {
        m_trayFlash->start();
    } else {
        m_trayFlash->stop();
        // Stopping puts the program icon back, whichever phase the blink was in.
        m_trayBlank = false;
        CoolTrayIcon1->setIcon(QuaverIcon());
    }
}

void TForm1::CreateDialogs() {
    // The dialogs live for the whole run, hidden until needed.
    DisclaimerForm = new TDisclaimerForm(m_core, this);
    LoginForm = new TLoginForm(m_core, this);
    dlgSelectLanguage = new TdlgSelectLanguage(m_core, this);
    connect(dlgSelectLanguage, &TdlgSelectLanguage::UpdateCaptions, this, &TForm1::UpdateCaptions);
    AboutBox = new TAboutBox(m_core, this);
    frmConfiguration = new TfrmConfiguration(m_core, this);
    // The configuration dialog can open the login and language dialogs over itself.
    connect(frmConfiguration, &TfrmConfiguration::ShowLogin, LoginForm, &QDialog::exec);
    connect(frmConfiguration, &TfrmConfiguration::ShowLanguage, dlgSelectLanguage, &QDialog::exec);
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // What follows happens on the first show only, not when the window comes back from the tray.
    if (m_shown) return;
    m_shown = true;
    // The frame the window system adds is known once the window is on screen: with it the
    // window must still fit.
    QTimer::singleShot(0, this, &TForm1::KeepFrameOnScreen);
    // The start-up runs once the window is on screen, so its dialogs open above it.
    QTimer::singleShot(0, this, [this] { m_core.Start(); });
}

void TForm1::KeepFrameOnScreen() {
    // A maximized, full-screen or minimized window is placed by the window system, so only a
    // normal window is moved.
    if (isMaximized() || isFullScreen() || isMinimized()) return;
    QScreen* screen = this->screen();
    if (!screen) return;
    const QRect frame = frameGeometry();
    const QRect fitted = WindowLayout::FitOnScreen(frame, screen->availableGeometry());
    // The frame already fits: nothing moves.
    if (fitted == frame) return;
    // The border is the difference between the frame and the client rectangle on each side; resize
    // takes the client size, so the fitted frame less this border is passed. A 1000x800 frame with
    // borders 8, 31, 8 and 8, fitted down to 900x700, gives a client size of 884x661.
    const QMargins border(geometry().left() - frame.left(), geometry().top() - frame.top(),
                          frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
    move(fitted.topLeft());
    resize(fitted.marginsRemoved(border).size());
}

void TForm1::WindowShown() {
    setWindowTitle(QString::fromLatin1(ProgramInfo::Caption));
    // The transfer services exist from here on.
    TabSheet2->Attach(m_core.Transfers().Downloads());
    TabSheet3->Attach(m_core.Transfers().UploadServer());
    // The tray icon appears only from here on, and only where a tray exists.
    if (m_trayAvailable) CoolTrayIcon1->show();
    PageControl1->setCurrentWidget(TabSheet1);
    TabSheet1->editSearch->setFocus();
    // The menus of the transfer lists exist from here on.
    ApplyCaptions();
}

// ---------------------------------------------------------------------------------------------
// Captions

void TForm1::UpdateCaptions() {
    // Captions are applied again only when the current language loaded.
    if (m_core.Languages().LoadCurrent()) ApplyCaptions();
}

void TForm1::ApplyCaptions() {
    // The pages, the menu bar, the banner and the tray menu are searched in this order, and the
    // first one holding a name takes its caption.
    SetCaptions({PageControl1, menuBar(), BannerPanel, PopupMenu1}, kMainCaptions);
    TabSheet1->ApplyCaptions();
    TabSheetWishlist->ApplyCaptions();
    // The base caption is kept so UpdateWishlistTabCaption can append the wish count, such as "
    // (3)" for three wishes, on every later change.
    m_wishlistCaption = txt(204);
    UpdateWishlistTabCaption();
    tabsheetChat->dlgChatChannels->setWindowTitle(txt(195));
    // The status line is translated again only when it holds a numbered text.
    if (m_core.Directory().StatusTextNumber() > 0)
        StatusBar1->setText(m_core.Directory().StatusText());
    SetColumnCaptions(TabSheet1->ResultListView, kResultColumns);
    SetColumnCaptions(TabSheet2->downListView, kDownloadColumns);
    SetColumnCaptions(TabSheet3->UploadsListView, kUploadColumns);
    TabSheet3->ShowTotals();
    SetColumnCaptions(TabSheet5->UsersOnlineListView, kUserColumns);
    SetColumnCaptions(TabSheet6->FavoritesListView, kUserColumns);
    SetColumnCaptions(TabSheet5->UsersOnlineFilesListView, kFileColumns);
    SetColumnCaptions(TabSheet6->FavoritesFilesListView, kFileColumns);
    // Every list is refitted once its captions changed, as StretchColumn requires.
    for (QTreeView* view : ListViews())
        FitColumns(view);

    // The dialogs can still be null when the core asks for captions before CreateDialogs has run.
    if (frmConfiguration) {
        frmConfiguration->setWindowTitle(txt(111));
        SetCaptions({frmConfiguration}, kConfigurationCaptions);
    }
    if (dlgSelectLanguage) {
        dlgSelectLanguage->setWindowTitle(txt(126));
        SetCaptions({dlgSelectLanguage}, kLanguageCaptions);
    }
    if (LoginForm) {
        LoginForm->setWindowTitle(txt(127));
        SetCaptions({LoginForm}, kLoginCaptions);
        // This hint is two texts joined by a space.
        LoginForm->Label9->setText(txt(44) + " " + txt(45));
    }
}

// ---------------------------------------------------------------------------------------------
// Layout

WindowLayout TForm1::CurrentLayout() const {
    WindowLayout l;
    // A maximized, minimized or full-screen window stores its normal geometry instead, so the
    // restored size and place are what is saved.
    const bool normal = !isMaximized() && !isMinimized() && !isFullScreen();
    const QPoint position = normal ? pos() : normalGeometry().topLeft();
    const QSize size = normal ? this->size() : normalGeometry().size();
    l.Left = position.x();
    l.Top = position.y();
    l.Width = size.width();
    l.Height = size.height();
    // Hidden in the tray the window keeps its state.
    l.Maximized = isMaximized();
    // Each width is stored under the prefix and the column index: the result list's first column
    // is Res0, its second Res1, and so on.
    auto put = [&l](const QString& prefix, const QTreeView* view) {
        const QList<int> widths = ColumnWidths(view);
        for (int c = 0; c < widths.size(); ++c)
            l.Columns[prefix + QString::number(c)] = widths[c];
    };
    put("Res", TabSheet1->ResultListView);
    put("Dow", TabSheet2->downListView);
    put("Up", TabSheet3->UploadsListView);
    put("Onl", TabSheet5->UsersOnlineListView);
    put("Uof", TabSheet5->UsersOnlineFilesListView);
    put("Fav", TabSheet6->FavoritesListView);
    put("FaF", TabSheet6->FavoritesFilesListView);
    // The two splitter widths share the same map under names of their own.
    l.Columns["OnlPanel"] = LeftPanelWidth(TabSheet5->Splitter);
    l.Columns["FavPanel"] = LeftPanelWidth(TabSheet6->Splitter);
    return l;
}

void TForm1::ApplyLayout(const WindowLayout& l) {
    // The screen the window was on, else the main one; sizes are in its logical pixels, so a
    // scaled screen holds fewer of them than it has dots.
    QRect wanted(l.Left, l.Top, l.Width, l.Height);
    // The screen under the stored rectangle's centre, else the primary screen; with no screen at
    // all the rectangle is used as stored.
    QScreen* screen = QGuiApplication::screenAt(wanted.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) wanted = WindowLayout::FitOnScreen(wanted, screen->availableGeometry());
    move(wanted.topLeft());
    resize(wanted.size());
    // Maximized only after the normal geometry was set, so leaving the maximized state returns to
    // the stored size.
    if (l.Maximized) setWindowState(windowState() | Qt::WindowMaximized);
    auto get = [&l](const QString& prefix, QTreeView* view) {
        QList<int> widths;
        // Reads Res0, Res1 and on until the first missing key: a gap ends the list, and no key at
        // all passes an empty list.
        for (int c = 0; l.Columns.contains(prefix + QString::number(c)); ++c)
            widths << l.Columns.value(prefix + QString::number(c));
        SetColumnWidths(view, widths);
    };
    get("Res", TabSheet1->ResultListView);
    get("Dow", TabSheet2->downListView);
    get("Up", TabSheet3->UploadsListView);
    get("Onl", TabSheet5->UsersOnlineListView);
    get("Uof", TabSheet5->UsersOnlineFilesListView);
    get("Fav", TabSheet6->FavoritesListView);
    get("FaF", TabSheet6->FavoritesFilesListView);
    // 340 pixels when no width was stored.
    SetLeftPanelWidth(TabSheet5->Splitter, l.Columns.value("OnlPanel", 340));
    SetLeftPanelWidth(TabSheet6->Splitter, l.Columns.value("FavPanel", 340));
}

// ---------------------------------------------------------------------------------------------
// Closing, the tray and the menus

void TForm1::closeEvent(QCloseEvent* event) {
    // Only a core that is exiting lets the window really close: the tray icon goes, the core
    // closes and the event is accepted.
    if (m_core.Exiting()) {
        CoolTrayIcon1->hide();
        m_core.Close();
        event->accept();
        return;
    }
    // Hiding to a tray that does not exist would leave no way back: minimize instead.
    event->ignore();
    if (m_trayAvailable) {
        hide();
        // Said once ever: a window that vanishes looks like a program that ended.
        if (!m_core.Settings().ReadExactlyTrue("Options", "TrayHideTold")) {
            m_core.Settings().WriteTrueFalse("Options", "TrayHideTold", true);
            // The window was just hidden, so Notice does not hold this back as a window in view.
            Notice(QString::fromLatin1(ProgramInfo::Name),
                   "Still running in the tray. Use Exit in the tray menu to end it.");
        }
    } else {
        showMinimized();
    }
}

void TForm1::Exit2Click() {
    // With a tray, close() reaches closeEvent, which hides the window unless the core is exiting;
    // without a tray this is the tray menu's full exit.
    if (m_trayAvailable)
        close();
    else
        Exit1Click();
}

void TForm1::Exit1Click() {
    try {
        // The search filter choices go to the core and the layout is written after Exit; an
        // exception is logged and the window still closes.
        m_core.Search().SetFilterIndexes(TabSheet1->MinBitrateCombo->currentIndex(),
                                         TabSheet1->MinFreqCombo->currentIndex(),
                                         TabSheet1->MinSpeedCombo->currentIndex());
        m_core.Exit();
        CurrentLayout().Write(m_core.Settings());
    } catch (...) {
        LogError("Exit1Click");
    }
    // closeEvent ends the run only if the core now reports exiting; otherwise it hides or
    // minimizes the window like any other close.
    close();
}

void TForm1::Open1Click() {
    m_core.SetStartupDone();
    // Back from the tray or the task bar as it was: a maximized window stays maximized.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm1::OrlosSoftware1Click() {
    CallBrowser(m_core.Directory().WebPage());
}
void TForm1::OrlosSoftware2Click() {
    CallBrowser(m_core.Directory().WebPage());
}
void TForm1::OnlineHelp1Click() {
    CallBrowser(m_core.Directory().WebPage("/quaver/help.html"));
}
void TForm1::TellaFriend1Click() {
    CallBrowser(m_core.FirstStart().TellAFriendUrl());
}
void TForm1::Options1Click() {
    frmConfiguration->exec();
}
void TForm1::About1Click() {
    AboutBox->exec();
}

void TForm1::PageControl1Change(int index) {
    if (index == PageControl1->indexOf(tabsheetChat)) tabsheetChat->editCommand->setFocus();
    if (index == PageControl1->indexOf(TabSheet1)) {
        TabSheet1->editSearch->setFocus();
        m_core.Search().SearchResults().ListView().SetTag(-1);
    }
    // Entering Search, Downloads, Online Users or Favorites also resets the remembered sort
    // column of their lists; the favourites are listed afresh first.
    if (index == PageControl1->indexOf(TabSheet2)) {
        if (TDownloads* downloads = m_core.Transfers().Downloads())
            downloads->Model()->ResetSortColumn();
        // Not a button: a stray Space would press it.
        TabSheet2->downListView->setFocus();
    }
    if (index == PageControl1->indexOf(TabSheet3)) TabSheet3->UploadsListView->setFocus();
    DirectoryService& directory = m_core.Directory();
    if (index == PageControl1->indexOf(TabSheet5)) directory.OnlineUsersModel().ResetSortColumn();
    if (index == PageControl1->indexOf(TabSheet6)) {
        directory.UpdateFavorites();
        directory.FavoritesModel().ResetSortColumn();
    }
}

bool TForm1::FormKeyDown(QKeyEvent* event) {
    // The game acts only while the Games tab and its falling-blocks page are shown.
    return TabSheetGames->TetrisPanel->HandleKey(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // Keys reach the window before its controls, so the game gets them whatever has the focus.
    if (event->type() == QEvent::KeyPress && PageControl1->currentWidget() == TabSheetGames) {
        // Only widgets of this window: keys typed into message windows or dialogs, which are
        // windows of their own, keep their normal handling.
        if (auto* w = qobject_cast<QWidget*>(watched); w && w->window() == this)
            return FormKeyDown(static_cast<QKeyEvent*>(event));
    }
    return QMainWindow::eventFilter(watched, event);
}
