/*
 * Builds and drives the window's test network. The constructor names the peer "dj" on its address.
 * AddPeerSong and AddLongSharedSong fill the shared folders, and StartPeer points the peer at the
 * directory server's port. ShowWindowAs writes the window's data folder, then creates the AppCore
 * and TForm1 and waits for the core's Ready signal, while ShowWindow also waits until the peer is
 * listed. The other helpers click, type or read the lists back, and those that use form need
 * ShowWindowAs to have run first. The destructor stops the core's timers, then destroys the form
 * and after it the core.
 */
#include "gui/WindowNetwork.h"

#include "base/DataFolder.h"
#include "common/CoreTestUtil.h"
#include "gui/SearchPage.h"
#include "gui/TransfersPage.h"
#include "library/WirePath.h"
#include "transfer/Downloads.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTreeView>

WindowNetwork::WindowNetwork(const QString& windowAddress, const QString& peerAddress)
    : peer("dj", peerAddress), windowAddress(windowAddress) {}

WindowNetwork::~WindowNetwork() {
    // Timers are stopped first so none of them fires while the form and then the core are torn
    // down.
    if (form) form->Core().StopTimers();
    form.reset();
    app.reset();
}

QByteArray WindowNetwork::AddPeerSong(const QString& name, int kbps, int hz, double seconds) {
    const QByteArray bytes =
        MakeMp3(peer.shared.File(name), kbps, hz, seconds, quint32(peerSongs.size() + 7));
    peerSongs.insert(name, bytes);
    return bytes;
}

void WindowNetwork::StartPeer() {
    // A port of 0 means the directory did not start; the assertion returns only from this
    // function, so callers wrap StartPeer in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(server.port, 0) << "quaver-directory did not start";
    peer.WriteHome(server.port);
    ASSERT_NO_FATAL_FAILURE(peer.Start());
}

TForm1& WindowNetwork::ShowWindow(const QByteArray& iniExtra) {
    ShowWindowAs("guest", "demo", QString(), iniExtra);
    // Waits up to 60 s for the peer's nick among the online users; a failure is reported, but the
    // window is still returned.
    EXPECT_TRUE(WaitUntil(
        [this] { return form->Core().Directory().OnlineUsers().FindByNick(peer.nick) != nullptr; },
        60000))
        << "the peer is not listed";
    return *form;
}

bool WindowNetwork::Search(const QString& query, int minRows) {
    TSearchPage* page = form->TabSheet1;
    form->PageControl1->setCurrentWidget(page);
    // Cleared so an earlier query is not joined to this one.
    page->editSearch->clear();
    QTest::keyClicks(page->editSearch, query);
    QTest::keyClick(page->editSearch, Qt::Key_Return);
    return WaitUntil([&] { return page->ResultListView->model()->rowCount() >= minRows; }, 30000);
}

int WindowNetwork::RowOf(const QTreeView* view, const QString& text, int column) {
    const QAbstractItemModel* m = view->model();
    // A linear scan in which the first matching row wins.
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->index(r, column).data().toString() == text) return r;
    return -1;
}

QPoint WindowNetwork::CellCentre(const QTreeView* view, int row, int column) {
    return view->visualRect(view->model()->index(row, column)).center();
}

void WindowNetwork::ClickRow(QTreeView* view, int row, Qt::KeyboardModifiers modifiers) {
    // Scrolled first, because an off-screen row's visual rectangle would lie outside the viewport
    // and the click would miss it.
    view->scrollTo(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, CellCentre(view, row));
}

void WindowNetwork::DoubleClickRow(QTreeView* view, int row) {
    view->scrollTo(view->model()->index(row, 0));
    const QPoint at = CellCentre(view, row);
    // A real double click: press, release, then the second press arrives as a double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

void WindowNetwork::ClickHeader(QTreeView* view, int column) {
    QHeaderView* h = view->header();
    // The middle of the section in viewport coordinates, which takes any horizontal scroll into
    // account.
    const QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2,
                    h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, at);
}

QStringList WindowNetwork::ColumnTexts(const QTreeView* view, int column) {
    QStringList out;
    const QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->index(r, column).data().toString();
    return out;
}

int WindowNetwork::DownloadRow(const QString& localFile) const {
    const QAbstractItemModel* m = form->TabSheet2->downListView->model();
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->index(r, TTcpDownload::ColFile).data(Qt::ToolTipRole).toString() == localFile ||
            m->index(r, TTcpDownload::ColFile).data().toString() == localFile)
            return r;
    return -1;
}

QString WindowNetwork::DownloadCell(const QString& localFile, int column) const {
    const int row = DownloadRow(localFile);
    if (row < 0) return QString();
    return form->TabSheet2->downListView->model()->index(row, column).data().toString();
}

TForm1& WindowNetwork::ShowWindowAs(const QByteArray& nick, const QByteArray& password,
                                    const QString& serverUrl, const QByteArray& iniExtra) {
    // An empty serverUrl means this network's directory server.
    const QString url =
        serverUrl.isEmpty() ? "http://127.0.0.1:" + QString::number(server.port) : serverUrl;
    QProcess dat;
    // The script writes Quaver.dat for the URL; a failure is reported, but start-up goes on.
    dat.start("perl",
              {FixturePath("../tools/make-quaver-dat"), "-o", data.File("Quaver.dat"), url});
    EXPECT_TRUE(dat.waitForFinished(30000) && dat.exitCode() == 0) << "make-quaver-dat";
    // One own song, so the window is listed as a user with songs.
    MakeMp3(shared.File("Own Tune.mp3"), 128, 44100, 0.5, 99);
    // Short keep-alive and search-batch intervals keep the waits brief; iniExtra comes last, so
    // its lines land in the Options section.
    data.Write("Quaver.ini", "[Options]\r\nNickName=" + nick + "\r\nNickNamePwd=" + password +
                                 "\r\nConnectionType=7\r\nBaseDir=" + shared.Path().toUtf8() +
                                 "\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=500\r\n"
                                 "SearchBatchInterval=200\r\nSaveDir=" +
                                 saves.Path().toUtf8() + "\r\n" + iniExtra);
    // No chat server answers: the chat retries quietly.
    data.Write("servers.ini",
               !serversIni.isEmpty()
                   ? serversIni
                   : "[timer]\r\nn0=EFnet: nothing hereSERVER:127.0.0.1:9GROUP:EFnet\r\n");
    DataFolder::InstallDefaults();

    app = std::make_unique<AppCore>();
    // Set before the form is built, so the core binds to this test's own address.
    app->SetBindOption(windowAddress);
    form = std::make_unique<TForm1>(*app);
    AppCore& core = form->Core();
    core.SetUserInterface(&ui);
    // Keeps the tell-a-friend question from appearing during the test.
    NeverAskToTellAFriend(core);
    // Connected before show(), so a Ready emitted during start-up is counted.
    QObject::connect(&core, &AppCore::Ready, &core, [this] { ++ready; });
    form->show();
    EXPECT_TRUE(WaitUntil([this] { return ready > 0; }, 60000)) << "the window did not start";
    return *form;
}

QString WindowNetwork::ClosedServerUrl() {
    // Port 0 lets the system pick a free port, which is closed again at once, so nothing listens
    // on it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return "http://127.0.0.1:" + QString::number(port);
}

QString WindowNetwork::AddLongSharedSong(const QString& name) {
    const QString path = shared.File(name);
    QFile f(path);
    // Resizing gives 8 × 1024 × 1024 = 8388608 bytes; an empty path means that creating it failed.
    if (!f.open(QIODevice::WriteOnly) || !f.resize(8 * 1024 * 1024)) return {};
    return path;
}

bool WindowNetwork::RequestUpload(QTcpSocket& peer, const QString& localPath) {
    TTcpServer* server = form->Core().Transfers().UploadServer();
    if (!server) return false;
    peer.connectToHost(windowAddress, quint16(form->Core().UploadPort()));
    if (!peer.waitForConnected(5000)) return false;
    // The request carries the path in wire form from NativeToWire.
    peer.write("\x02"
               "0" +
               NativeToWire(localPath) + char(0xFF));
    // The two waits run in order: first the upload is listed, then it runs.
    return WaitUntil([&] { return server->Model()->rowCount() == 1; }) &&
           WaitUntil([&] { return server->IsUploadRunning(0); });
}

QByteArray WindowNetwork::WriteBrokenSong(const QString& path, quint32 seed) {
    const QByteArray song = MakeMp3(path, 128, 44100, 8.0, seed);
    if (song.isEmpty()) return {};
    // Keeps 50.5% of the bytes: a 1000-byte song keeps 505 and gets 495 zero bytes, so the size is
    // unchanged.
    const qsizetype half = qsizetype(song.size() * 0.505);
    const QByteArray broken = song.left(half) + QByteArray(song.size() - half, '\0');
    QFile f(path);
    // Overwrites the file MakeMp3 wrote; a short write gives an empty result.
    if (!f.open(QIODevice::WriteOnly) || f.write(broken) != broken.size()) return {};
    return broken;
}
