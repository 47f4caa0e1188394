#pragma once
// The check for newer releases: once per start the version file of the maker's web server is
// fetched, and every version it announces other than ours is offered for download.
//
// The version file holds one announcement per line: version TAB release notes TAB download
// address.
#include <QByteArray>
#include <QString>

#include <functional>

class QObject;
class THttpCli;
class TIniFile;
class UserInterface;

// One line of the version file. The first and the last field are never filled.
struct TProgramInfo {
    QByteArray Name;
    QByteArray Version;
    QByteArray Text;    // release notes shown in the prompt
    QByteArray Address; // download address opened on Yes
    QByteArray Extra;
};

// Where the version file is fetched from, and through which HTTP proxy (empty: direct).
struct TVersionSource {
    QString URL;
    QString Proxy;
    QString ProxyPort;
};

// The version file is a few lines; anything longer is not one and is dropped unread.
inline constexpr qint64 MaxVersionFileSize = 64 * 1024;
// A file announcing more than this many versions is not shown past them: every prompt is modal
// and the person would have to click through all of them.
inline constexpr int MaxVersionPrompts = 10;

// The version file's address: Options "WebServer" (default serverAddress, the directory server,
// which serves it from its web folder) + "/quaverver.txt". The proxy is Options "ProxyServer" and
// "ProxyPort" when "UseProxy" is anything but "False".
TVersionSource VersionSource(const TIniFile& settings, const QString& serverAddress);

// Starts the request and returns at once. The client is a child of owner (a running request is
// dropped with it) and frees itself once its completion handler has run; ui is asked for the
// front end of the prompts when the answer is there. Returns the client, or nullptr when the
// request could not be started (logged).
THttpCli* CheckNewVersions(QObject* owner, const TVersionSource& source,
                           std::function<UserInterface*()> ui);

// The answer of a request that ended with errCode: one prompt per announced version, in file
// order. A request that did not complete shows nothing, since a cut file could carry a cut
// address.
void GetPageRequestDone(const QByteArray& body, int errCode, UserInterface* ui);

// Splits one line at its first two TABs. A missing TAB leaves the field before it empty:
// "3.9" gives version "" and address "3.9".
TProgramInfo ExtactProgramInfo(const QByteArray& line);

// Prompts when Info announces another version than ours (an exact comparison: "3.9" prompts as
// well as "4.1") with a web address to download it from. Returns whether it prompted.
bool CheckRegForNewVersions(const TProgramInfo& Info, UserInterface* ui);

// The Yes/No prompt; Yes opens the download address in the browser.
void AlertNewVersion(const TProgramInfo& Info, UserInterface* ui);

// The prompt's text.
QString NewVersionText(const TProgramInfo& Info);
