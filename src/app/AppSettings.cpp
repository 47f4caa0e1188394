/*
 * Reads and changes the client's named settings through the services that own them. Each registry
 * entry has a Row: Read turns the service's value into text, and Stage checks a text value and
 * writes it into a Staged copy. ApplySettings first stages and checks every change in the batch.
 * It then checks login changes with the directory and the folder test. Only after that does it
 * apply, in order: the save folder, the login, the speed limits, the transfer slots and the
 * switches. CurrentSettings uses the same rows to list the values in registry order.
 */
#include "app/AppSettings.h"

#include "app/AppCore.h"
#include "base/ErrorLog.h"
#include "base/SettingsRegistry.h"
#include "extras/PingService.h"
#include "transfer/DownloadTarget.h"
#include "transfer/TransferService.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <functional>

namespace {

// A change as it is gathered: every value is checked and staged here before any is applied.
struct Staged {
    // Seeded by ApplySettings from the directory's current values, so a field no change touches
    // compares equal to the value before.
    LoginInput Login;
    TransferSettings Slots;
    SpeedLimits Speeds;
    QString SaveDir;
    // Holds only the switches named in the batch; a switch missing here is left as it is.
    QHash<const SettingSpec*, bool> Switches;
};

// How one registry entry is read from and staged for the service that applies it. Stage runs
// after the entry's type check and may refuse with the service's own words.
struct Row {
    const SettingSpec* Spec;
    // CurrentSettings skips a row with no Read, so the password never appears in its list.
    std::function<QString(AppCore&)> Read; // null: never read back (the password)
    std::function<QString(Staged&, const QString&)> Stage;
};

// Switches travel as "1" or "0"; their Stage counts only exactly "1" as on.
QString OneOrZero(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// With "True" as the default, a missing key reads as on.
bool NoticesOn(AppCore& core) {
    return core.Settings().ReadNotFalse(Setting::Notices.Section, Setting::Notices.Key, "True");
}

// The switches: each read from and given to its service.
struct SwitchUse {
    const SettingSpec* Spec;
    bool (*Get)(AppCore&);
    void (*Set)(AppCore&, bool);
};

// Built once, on first use. Rows derives one read-and-stage row from each entry, and ApplySettings
// sets from the same list, so an entry added here is both listed and applied.
const QList<SwitchUse>& Switches() {
    static const QList<SwitchUse> uses = {
        {&Setting::Ping, [](AppCore& core) { return core.Ping().Settings().AllowPing; },
         [](AppCore& core, bool on) {
             // Apply takes the whole ping settings, so the current ones are copied and only
             // AllowPing is changed; the others stay.
             PingSettings p = core.Ping().Settings();
             p.AllowPing = on;
             core.Ping().Apply(p);
         }},
        {&Setting::PortMapping,
         [](AppCore& core) { return core.Reachability().PortMappingEnabled(); },
         [](AppCore& core, bool on) { core.Reachability().SetPortMappingEnabled(on); }},
        {&Setting::Notices, NoticesOn,
         [](AppCore& core, bool on) {
             core.Settings().WriteTrueFalse(Setting::Notices.Section, Setting::Notices.Key, on);
         }},
    };
    return uses;
}

const QList<Row>& Rows() {
    // An immediately called lambda fills the static list once: the fixed rows first, then one row
    // per switch.
    static const QList<Row> rows = [] {
        QList<Row> r = {
            {&Setting::Nick, [](AppCore& core) { return core.Directory().NickName(); },
             [](Staged& s, const QString& v) {
                 s.Login.Nick = v;
                 return QString();
             }},
            {&Setting::Password, nullptr,
             [](Staged& s, const QString& v) {
                 s.Login.Password = v;
                 return QString();
             }},
            {&Setting::Connection,
             [](AppCore& core) {
                 const int type = core.Directory().ConnectionType();
                 // A negative connection type reads back as an empty string.
                 return type < 0 ? QString() : QString::number(type);
             },
             [](Staged& s, const QString& v) {
                 s.Login.ConnectionType = SettingNumber(v);
                 return QString();
             }},
            {&Setting::SharedFolder, [](AppCore& core) { return core.Directory().BaseDir(); },
             [](Staged& s, const QString& v) {
                 // Surrounding spaces are dropped before the value is compared with the current
                 // shared folder.
                 s.Login.SharedFolder = v.trimmed();
                 return QString();
             }},
            {&Setting::SaveDir, [](AppCore& core) { return core.Transfers().SaveDir(); },
             [](Staged& s, const QString& v) {
                 // Worded as the savedir command and the configuration dialog say it.
                 s.SaveDir = v.trimmed();
                 if (s.SaveDir.isEmpty()) return QStringLiteral("no folder given");
                 return DownloadTarget::FolderProblem(s.SaveDir);
             }},
            {&Setting::Downloads,
             [](AppCore& core) {
                 return QString::number(core.Transfers().StoredLimits().MaxSimDownloads);
             },
             [](Staged& s, const QString& v) {
                 s.Slots.MaxSimDownloads = SettingNumber(v);
                 return QString();
             }},
            {&Setting::Uploads,
             [](AppCore& core) {
                 return QString::number(core.Transfers().StoredLimits().MaxSimUploads);
             },
             [](Staged& s, const QString& v) {
                 s.Slots.MaxSimUploads = SettingNumber(v);
                 return QString();
             }},
            {&Setting::DownLimit,
             [](AppCore& core) { return QString::number(core.Transfers().Speeds().DownloadKBps); },
             [](Staged& s, const QString& v) {
                 s.Speeds.DownloadKBps = SettingNumber(v);
                 return QString();
             }},
            {&Setting::UpLimit,
             [](AppCore& core) { return QString::number(core.Transfers().Speeds().UploadKBps); },
             [](Staged& s, const QString& v) {
                 s.Speeds.UploadKBps = SettingNumber(v);
                 return QString();
             }},
        };
        // A switch row reads through Get as "1" or "0" and stages into Switches keyed by its spec,
        // so ApplySettings can find it again.
        for (const SwitchUse& use : Switches()) {
            const SettingSpec* spec = use.Spec;
            r.append({spec, [get = use.Get](AppCore& core) { return OneOrZero(get(core)); },
                      [spec](Staged& s, const QString& v) {
                          s.Switches.insert(spec, v == QLatin1String("1"));
                          return QString();
                      }});
        }
        return r;
    }();
    return rows;
}

// Linear search by spec pointer; returns nullptr when the spec has no row.
const Row* RowOf(const SettingSpec* spec) {
    for (const Row& r : Rows())
        if (r.Spec == spec) return &r;
    return nullptr;
}

// Used for the shared folder. It is empty when the path exists and is a directory; a path to a
// file gives "<path> is not a folder.".
QString FolderProblem(const QString& folder) {
    const QFileInfo info(folder);
    if (!info.exists()) return "The folder " + folder + " does not exist.";
    if (!info.isDir()) return folder + " is not a folder.";
    return QString();
}

} // namespace

// True only when each registry entry finds a row and the row count equals the registry size. An
// extra row with no registry entry makes it false.
bool EverySettingIsApplied() {
    for (const SettingSpec* spec : SettingsRegistry())
        if (!RowOf(spec)) return false;
    return Rows().size() == SettingsRegistry().size();
}

// The directory's own check runs first, then the existence test, which marks SharedFolder as the
// offending field. ApplyLogin runs only when both pass.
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
    QList<AppSetting> out;
    for (const SettingSpec* spec : SettingsRegistry()) {
        const Row* row = RowOf(spec);
        if (row && row->Read) out.append({QString::fromLatin1(spec->Name), row->Read(core)});
    }
    return out;
}

QString ApplySettings(AppCore& core, const QList<AppSetting>& changes) {
    DirectoryService& directory = core.Directory();
    TransferService& transfers = core.Transfers();
    Staged staged;
    staged.Login = directory.StoredLogin();
    staged.Login.Nick = directory.NickName();
    staged.Login.Password = directory.NickNamePwd();
    staged.Login.ConnectionType = directory.ConnectionType();
    staged.Login.SharedFolder = directory.BaseDir();
    // Kept for the comparison below, since staging overwrites staged.Login.
    const LoginInput loginBefore = staged.Login;
    staged.Slots = transfers.StoredLimits();
    staged.Speeds = transfers.Speeds();

    // Every value is read and checked first: a refusal leaves everything as it was.
    for (const AppSetting& c : changes) {
        const SettingSpec* spec = FindSetting(c.Name);
        const Row* row = spec ? RowOf(spec) : nullptr;
        // An unknown name refuses the whole batch before anything is applied.
        if (!row) return "no such setting: " + c.Name;
        // The registry's type check runs before the row's Stage, so Stage sees only values of the
        // right type.
        if (const QString problem = SettingValueProblem(*spec, c.Value); !problem.isEmpty())
            return problem;
        if (const QString problem = row->Stage(staged, c.Value); !problem.isEmpty()) return problem;
    }
    const LoginInput& login = staged.Login;
    // The folders are compared after cleanPath, so "/music/" and "/music" count as the same folder
    // and cause no new login.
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
            // An empty message from the directory is replaced, so a refusal always returns
            // non-empty text and the caller can tell it from success.
            return check.Message.isEmpty() ? QStringLiteral("the login values were refused")
                                           : check.Message;
        }
    }

    // Checked: now changed, the save folder first since only it can still fail on the disk.
    if (!staged.SaveDir.isEmpty() && staged.SaveDir != transfers.SaveDir()) {
        QString error;
        if (!transfers.SetSaveDir(staged.SaveDir, &error)) return error;
    }
    if (loginChanged) {
        const LoginCheck check = directory.ApplyLogin(login);
        if (!check.Ok())
            return check.Message.isEmpty() ? QStringLiteral("the login failed") : check.Message;
    }
    // The speed limits are set only when one of the two values differs from the current ones.
    const SpeedLimits before = transfers.Speeds();
    if (staged.Speeds.DownloadKBps != before.DownloadKBps ||
        staged.Speeds.UploadKBps != before.UploadKBps)
        transfers.SetSpeedLimits(staged.Speeds);
    const TransferSettings stored = transfers.StoredLimits();
    // The slots are compared with the stored limits, and StoreLimits is called only on a
    // difference.
    if (staged.Slots.MaxSimDownloads != stored.MaxSimDownloads ||
        staged.Slots.MaxSimUploads != stored.MaxSimUploads)
        transfers.StoreLimits(staged.Slots);
    // Only switches named in the batch whose value differs from Get are set, so repeating the
    // current value causes no Set call.
    for (const SwitchUse& use : Switches()) {
        const auto it = staged.Switches.constFind(use.Spec);
        if (it != staged.Switches.constEnd() && *it != use.Get(core)) use.Set(core, *it);
    }
    return QString();
}
