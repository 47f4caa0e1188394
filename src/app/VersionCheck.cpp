#include "app/VersionCheck.h"
#include "base/ProgramInfo.h"

#include "app/AppCore.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "library/StringHandling.h"
#include "net/HttpCli.h"

#include <QBuffer>
#include <QByteArrayList>

#include <exception>

namespace {

const char* const kOptions = "Options";
const char* const kVersionFilePath = "/quaverver.txt";

// Runs one operation; whatever it raises is logged under its tag and goes no further.
bool IsWebAddress(const QByteArray& address) {
    const QByteArray a = address.trimmed().toLower();
    return a.startsWith("http://") || a.startsWith("https://");
}

} // namespace

TVersionSource VersionSource(const TIniFile& settings, const QString& serverAddress) {
    TVersionSource source;
    QString base = settings.ReadString(kOptions, "WebServer", serverAddress).trimmed();
    if (base.isEmpty()) base = serverAddress.trimmed();
    // A host typed without its scheme is meant as a web address.
    if (!base.contains(QLatin1String("://"))) base.prepend(QLatin1String("http://"));
    while (base.endsWith('/'))
        base.chop(1);
    source.URL = base + QLatin1String(kVersionFilePath);
    if (settings.ReadNotFalse(kOptions, "UseProxy")) {
        source.Proxy = settings.ReadString(kOptions, "ProxyServer", QString());
        source.ProxyPort = settings.ReadString(kOptions, "ProxyPort", QString());
    }
    return source;
}

THttpCli* CheckNewVersions(QObject* owner, const TVersionSource& source,
                           std::function<UserInterface*()> ui) {
    THttpCli* http = nullptr;
    Guarded("unitVersionCheck/CheckNewVersions", [&] {
        http = new THttpCli(owner);
        // The stream belongs to the client, so both go together.
        auto* stream = new QBuffer(http);
        stream->open(QIODevice::WriteOnly);
        http->SetURL(source.URL);
        http->SetProxy(source.Proxy);
        http->SetProxyPort(source.ProxyPort);
        http->SetRcvdStream(stream);
        http->SetMaxBodySize(MaxVersionFileSize);
        QObject::connect(http, &THttpCli::OnRequestDone, http,
                         [stream, ui](THttpCli* Sender, THttpCli::THttpRequest, int ErrCode) {
                             // Freed from the event loop once this handler is over; the prompts
                             // below are modal and must not find the client gone under them.
                             Sender->deleteLater();
                             const QByteArray body = ErrCode == THttpCli::httperrNoError
                                                         ? stream->data()
                                                         : QByteArray();
                             GetPageRequestDone(body, ErrCode, ui ? ui() : nullptr);
                         });
        try {
            http->GetASync();
        } catch (...) {
            delete http;
            http = nullptr;
            throw;
        }
    });
    return http;
}

void GetPageRequestDone(const QByteArray& body, int errCode, UserInterface* ui) {
    Guarded("unitVersionCheck/GetPageRequestDone", [&] {
        if (errCode != THttpCli::httperrNoError || body.isEmpty()) return;
        // The line splitter takes the last byte for the end of the data; a file without a final
        // line end would lose the last character of its last address.
        QByteArray text = body;
        if (!text.endsWith('\n') && !text.endsWith('\r')) text += '\n';
        QByteArrayList lines;
        LoadMemoFromMemoryStream(lines, text);
        int prompts = 0;
        for (const QByteArray& line : lines) {
            if (prompts >= MaxVersionPrompts) break;
            if (CheckRegForNewVersions(ExtactProgramInfo(line), ui)) ++prompts;
        }
    });
}

TProgramInfo ExtactProgramInfo(const QByteArray& line) {
    TProgramInfo info;
    Guarded("unitVersionCheck/ExtactProgramInfo", [&] {
        QByteArray rest = line;
        // The text before a TAB, and the rest after it; without a TAB the field is empty and the
        // rest stays whole.
        auto take = [&rest]() {
            const qsizetype tab = rest.indexOf('\t');
            if (tab < 0) return QByteArray();
            const QByteArray field = rest.left(tab);
            rest.remove(0, tab + 1);
            return field;
        };
        info.Version = take();
        info.Text = take();
        info.Address = rest;
    });
    return info;
}

bool CheckRegForNewVersions(const TProgramInfo& Info, UserInterface* ui) {
    bool prompted = false;
    Guarded("unitVersionCheck/CheckRegForNewVersions", [&] {
        // Blank lines and lines without a usable address announce nothing: a prompt for
        // version "" or one whose Yes cannot open anything would only mislead.
        if (Info.Version.isEmpty() || Info.Version == ProgramInfo::Version) return;
        if (!IsWebAddress(Info.Address)) return;
        AlertNewVersion(Info, ui);
        prompted = true;
    });
    return prompted;
}

QString NewVersionText(const TProgramInfo& Info) {
    const QChar cr(13);
    return QLatin1String("A new version (") + DecodeFileText(Info.Version) +
           QLatin1String(") of ") + QLatin1String(ProgramInfo::Name) +
           QLatin1String(" has been released. ") + cr + cr + DecodeFileText(Info.Text) + cr + cr +
           QLatin1String("Download it Now?");
}

void AlertNewVersion(const TProgramInfo& Info, UserInterface* ui) {
    Guarded("unitVersionCheck/AlertNewVersion", [&] {
        if (!ui) return;
        if (ui->AskYesNo(QStringLiteral("Information"), NewVersionText(Info),
                         UserInterface::Icon::Information))
            CallBrowser(DecodeFileText(Info.Address.trimmed()));
    });
}
