#include "app/AppSettings.h"

#include "app/AppCore.h"
#include "base/ErrorLog.h"
#include "extras/PingService.h"
#include "transfer/TransferService.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Where each setting sits; a new switch is one more row here and one in CurrentSettings.
enum class Kind {
    Nick,
    Password,
    Connection,
    SharedFolder,
    SaveDir,
    Downloads,
    Uploads,
    DownLimit,
    UpLimit,
    Ping,
    PortMapping,
    Notices
};

struct Named {
    const char* Name;
    Kind What;
};

const QList<Named>& Names() {
    static const QList<Named> names = {
        {"nick", Kind::Nick},
        {"password", Kind::Password},
        {"connection", Kind::Connection},
        {"sharedfolder", Kind::SharedFolder},
        {"savedir", Kind::SaveDir},
        {"downloads", Kind::Downloads},
        {"uploads", Kind::Uploads},
        {"downlimit", Kind::DownLimit},
        {"uplimit", Kind::UpLimit},
        {"ping", Kind::Ping},
        {"portmapping", Kind::PortMapping},
        {"notices", Kind::Notices},
    };
    return names;
}

bool Whole(const QString& text, int low, int high, int* value) {
    bool ok = false;
    *value = text.trimmed().toInt(&ok);
    return ok && *value >= low && *value <= high;
}

QString FolderProblem(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.exists()) return "The folder " + folder + " does not exist.";
    if (!info.isDir()) return folder + " is not a folder.";
    return QString();
}

} // namespace

LoginCheck ApplyLoginValues(AppCore& core, const LoginInput& in) {
    LoginCheck check = core.Directory().CheckLogin(in);
    if (!check.Ok()) return check;
    if (const QString problem = FolderProblem(in.SharedFolder); !problem.isEmpty()) {
        check.Offending = LoginCheck::SharedFolder;
        check.Message =
            "The shared folder cannot be used: " + problem + " Please choose a folder that exists.";
        return check;
    }
    return core.Directory().ApplyLogin(in);
}

QList<AppSetting> CurrentSettings(AppCore& core) {
    const DirectoryService& d = core.Directory();
    const TransferService& t = core.Transfers();
    const TransferSettings slotCounts = t.StoredLimits();
    const SpeedLimits speeds = t.Speeds();
    return {
        {"nick", d.NickName()},
        {"connection", d.ConnectionType() < 0 ? QString() : QString::number(d.ConnectionType())},
        {"sharedfolder", d.BaseDir()},
        {"savedir", t.SaveDir()},
        {"downloads", QString::number(slotCounts.MaxSimDownloads)},
        {"uploads", QString::number(slotCounts.MaxSimUploads)},
        {"downlimit", QString::number(speeds.DownloadKBps)},
        {"uplimit", QString::number(speeds.UploadKBps)},
        {"ping", core.Ping().Settings().AllowPing ? "1" : "0"},
        {"portmapping", core.PortMappingEnabled() ? "1" : "0"},
        {"notices", core.Settings().ReadNotFalse("Options", "TrayNotices", "True") ? "1" : "0"},
    };
}

QString ApplySettings(AppCore& core, const QList<AppSetting>& changes) {
    DirectoryService& directory = core.Directory();
    TransferService& transfers = core.Transfers();
    LoginInput login = directory.StoredLogin();
    login.Nick = directory.NickName();
    login.Password = directory.NickNamePwd();
    login.ConnectionType = directory.ConnectionType();
    login.SharedFolder = directory.BaseDir();
    const LoginInput loginBefore = login;
    TransferSettings slotCounts = transfers.StoredLimits();
    SpeedLimits speeds = transfers.Speeds();
    bool ping = core.Ping().Settings().AllowPing;
    bool portMapping = core.PortMappingEnabled();
    bool notices = core.Settings().ReadNotFalse("Options", "TrayNotices", "True");
    QString saveDir;

    // Every value is read and checked first: a refusal leaves everything as it was.
    for (const AppSetting& c : changes) {
        const Named* named = nullptr;
        for (const Named& n : Names())
            if (c.Name == QLatin1String(n.Name)) named = &n;
        if (!named) return "no such setting: " + c.Name;
        int number = 0;
        switch (named->What) {
        case Kind::Nick:
            login.Nick = c.Value;
            break;
        case Kind::Password:
            login.Password = c.Value;
            break;
        case Kind::Connection:
            if (!Whole(c.Value, 0, 9, &number))
                return "connection needs a connection type code from 0 to 9";
            login.ConnectionType = number;
            break;
        case Kind::SharedFolder:
            login.SharedFolder = c.Value.trimmed();
            break;
        case Kind::SaveDir: {
            // Worded as the savedir command and the configuration dialog say it.
            saveDir = c.Value.trimmed();
            if (saveDir.isEmpty()) return QStringLiteral("no folder given");
            const QFileInfo info(saveDir);
            if (!info.exists() || !info.isDir()) return "no such folder: " + saveDir;
            if (!info.isWritable()) return "cannot write in folder: " + saveDir;
            break;
        }
        case Kind::Downloads:
        case Kind::Uploads:
            if (!Whole(c.Value, 1, 10, &number))
                return c.Name + " needs a number of slots from 1 to 10";
            (named->What == Kind::Downloads ? slotCounts.MaxSimDownloads
                                            : slotCounts.MaxSimUploads) = number;
            break;
        case Kind::DownLimit:
        case Kind::UpLimit:
            if (!Whole(c.Value, 0, SpeedLimits::MaxKBps, &number))
                return c.Name + " needs a number of KB/s from 0 to " +
                       QString::number(SpeedLimits::MaxKBps);
            (named->What == Kind::DownLimit ? speeds.DownloadKBps : speeds.UploadKBps) = number;
            break;
        case Kind::Ping:
            if (c.Value != "0" && c.Value != "1") return QStringLiteral("ping needs 0 or 1");
            ping = c.Value == "1";
            break;
        case Kind::PortMapping:
        case Kind::Notices:
            if (c.Value != "0" && c.Value != "1") return c.Name + " needs 0 or 1";
            (named->What == Kind::PortMapping ? portMapping : notices) = c.Value == "1";
            break;
        }
    }
    const bool loginChanged =
        login.Nick != loginBefore.Nick || login.Password != loginBefore.Password ||
        login.ConnectionType != loginBefore.ConnectionType ||
        QDir::cleanPath(login.SharedFolder) != QDir::cleanPath(loginBefore.SharedFolder);
    if (loginChanged) {
        LoginCheck check = directory.CheckLogin(login);
        if (check.Ok()) {
            if (const QString problem = FolderProblem(login.SharedFolder); !problem.isEmpty())
                return "The shared folder cannot be used: " + problem +
                       " Please choose a folder that exists.";
        } else {
            return check.Message.isEmpty() ? QStringLiteral("the login values were refused")
                                           : check.Message;
        }
    }

    // Checked: now changed, the save folder first since only it can still fail on the disk.
    if (!saveDir.isEmpty() && saveDir != transfers.SaveDir()) {
        QString error;
        if (!transfers.SetSaveDir(saveDir, &error)) return error;
    }
    if (loginChanged) {
        const LoginCheck check = directory.ApplyLogin(login);
        if (!check.Ok())
            return check.Message.isEmpty() ? QStringLiteral("the login failed") : check.Message;
    }
    const SpeedLimits before = transfers.Speeds();
    if (speeds.DownloadKBps != before.DownloadKBps || speeds.UploadKBps != before.UploadKBps)
        transfers.SetSpeedLimits(speeds);
    const TransferSettings stored = transfers.StoredLimits();
    if (slotCounts.MaxSimDownloads != stored.MaxSimDownloads ||
        slotCounts.MaxSimUploads != stored.MaxSimUploads)
        transfers.StoreLimits(slotCounts);
    if (ping != core.Ping().Settings().AllowPing) {
        PingSettings p = core.Ping().Settings();
        p.AllowPing = ping;
        core.Ping().Apply(p);
    }
    if (portMapping != core.PortMappingEnabled()) core.SetPortMappingEnabled(portMapping);
    if (notices != core.Settings().ReadNotFalse("Options", "TrayNotices", "True"))
        core.Settings().WriteTrueFalse("Options", "TrayNotices", notices);
    return QString();
}
