#pragma once
// The window on a real network: a quaver-directory and a headless peer that shares songs, each on
// its own loopback address, and a TForm1 (offscreen) logged in to that directory as "guest".
// Questions the window would ask a person (save dialog, folder picker, message boxes) go to a
// scripted FakeUserInterface. Every test picks its own addresses, since the UDP port is fixed and
// CTest runs tests side by side.
#include "common/FakeUserInterface.h"
#include "common/TestUtil.h"
#include "e2e/E2eProcess.h"
#include "gui/MainWindow.h"

#include <QPoint>
#include <QString>

#include <memory>

class QTcpSocket;
class QTreeView;
class QWidget;

class WindowNetwork {
public:
    // windowAddress and peerAddress: distinct loopback addresses (127.0.0.x) unused by any other
    // test.
    WindowNetwork(const QString& windowAddress, const QString& peerAddress);
    ~WindowNetwork();

    // Encodes a song into the peer's shared folder (before StartPeer); its bytes, empty on failure.
    QByteArray AddPeerSong(const QString& name, int kbps = 128, int hz = 44100,
                           double seconds = 1.0);
    // Starts the directory's peer "dj" and waits until it is online.
    void StartPeer();
    // Writes the window's data folder (stored login, no first-run questions, short keep-alive),
    // creates the window, shows it and waits until the start-up ran and the peer is listed.
    // iniExtra is appended to section Options of Quaver.ini.
    TForm1& ShowWindow(const QByteArray& iniExtra = QByteArray());

    // Types the query into the Search page, presses Enter and waits until at least minRows rows
    // are shown.
    bool Search(const QString& query, int minRows);
    // The row of a list whose first column shows text, -1 when none.
    static int RowOf(const QTreeView* view, const QString& text, int column = 0);
    // The centre of a row's cell in viewport coordinates (where a click lands).
    static QPoint CellCentre(const QTreeView* view, int row, int column = 0);
    // Clicks (with modifiers) and double-clicks a row as a mouse would.
    static void ClickRow(QTreeView* view, int row, Qt::KeyboardModifiers modifiers = {});
    static void DoubleClickRow(QTreeView* view, int row);
    // Clicks a column header.
    static void ClickHeader(QTreeView* view, int column);
    // The texts of one column, top to bottom.
    static QStringList ColumnTexts(const QTreeView* view, int column);
    // The Downloads row of a local file, -1 when none.
    int DownloadRow(const QString& localFile) const;
    // The text of a Downloads cell of a local file's row.
    QString DownloadCell(const QString& localFile, int column) const;

    // Like ShowWindow for a login that may be refused or go nowhere: logs in as nick with
    // password to serverUrl (empty: this directory) and returns once the start-up ran, without
    // waiting for any list.
    TForm1& ShowWindowAs(const QByteArray& nick, const QByteArray& password,
                         const QString& serverUrl = QString(),
                         const QByteArray& iniExtra = QByteArray());
    // A loopback address no program listens on.
    static QString ClosedServerUrl();

    // A song of the window's shared folder (before ShowWindow), large enough that an upload limit
    // keeps it running while a test looks at it; its path, empty on failure.
    QString AddLongSharedSong(const QString& name);
    // Asks the window's upload server for one of its shared files as a peer would, on peer, and
    // waits until the upload is listed and running. False when it never started.
    bool RequestUpload(QTcpSocket& peer, const QString& localPath);
    // A song whose second half is zeros: a peer's unfinished file that was made full size at once.
    // Its bytes, empty on failure.
    static QByteArray WriteBrokenSong(const QString& path, quint32 seed);

    // The window's chat servers (servers.ini); empty: one that refuses, so the chat retries
    // quietly.
    QByteArray serversIni;

    DirectoryServer server;
    Peer peer;
    QString windowAddress;
    TempDataFolder data; // the window's data folder
    TempFolder shared;   // the window's shared folder (one song, so it is listed with songs)
    TempFolder saves;    // where tests save downloads
    FakeUserInterface ui;
    // The core outlives its window.
    std::unique_ptr<AppCore> app;
    std::unique_ptr<TForm1> form;
    int ready = 0;
    QMap<QString, QByteArray> peerSongs; // file name -> bytes
};
