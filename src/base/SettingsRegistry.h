#pragma once
// Every setting a person changes through a front end, declared once: its name (as the console,
// the web API and the page say it), where Quaver.ini keeps it, its type, default and range, the
// words a refusal uses, the caption the page and the README show, and the service that applies
// it. The console's settings and set, the web remote's accepted fields, the page's Settings form
// and the README's table are all made from this list; a new setting is one entry here plus its
// service's use of it (its row in app/AppSettings.cpp).
#include <QList>
#include <QString>

enum class SettingType {
    Text,   // any text the applying service checks
    Secret, // written, never read back
    Folder, // a folder that must exist
    Number, // a whole number from Low to High
    Choice, // a code from Low to High out of a list the front end names (connection types)
    Switch, // 0 or 1
};

struct SettingSpec {
    const char* Name;
    const char* Section;
    const char* Key;
    SettingType Type;
    const char* Default; // what a new data folder shows, as the front ends write it
    int Low;             // Number and Choice: the range taken
    int High;            // Text and Secret: the longest value a form lets one type (0: any)
    const char* Needs;   // Number and Choice: what a refusal says is needed, "a number of slots"
    const char* Group;   // the heading it is shown under: Login, Transfers or Options
    const char* Label;   // its caption on the page and in the README
    const char* Applies; // who applies a change, for the README
    int TextNo = 0;      // the caption's number in the language files (0: English only)
};

namespace Setting {
// Section names of Quaver.ini that hold settings.
inline constexpr char kOptions[] = "Options";
inline constexpr char kGeneralOptions[] = "General_Options";
// The highest speed limit taken, in KB/s: a gigabyte per second, far above any real link.
inline constexpr int kMaxKBps = 1024 * 1024;

inline constexpr SettingSpec Nick{"nick",
                                  kOptions,
                                  "NickName",
                                  SettingType::Text,
                                  "",
                                  0,
                                  8,
                                  nullptr,
                                  "Login",
                                  "Nick Name",
                                  "the directory: logs in again",
                                  37};
inline constexpr SettingSpec Password{"password",
                                      kOptions,
                                      "NickNamePwd",
                                      SettingType::Secret,
                                      "",
                                      0,
                                      8,
                                      nullptr,
                                      "Login",
                                      "Password:",
                                      "the directory: logs in again",
                                      39};
inline constexpr SettingSpec Connection{"connection",
                                        kOptions,
                                        "ConnectionType",
                                        SettingType::Choice,
                                        "",
                                        0,
                                        9,
                                        "a connection type code",
                                        "Login",
                                        "Connection Type",
                                        "the directory: logs in again",
                                        41};
inline constexpr SettingSpec SharedFolder{"sharedfolder",
                                          kOptions,
                                          "BaseDir",
                                          SettingType::Folder,
                                          "",
                                          0,
                                          0,
                                          nullptr,
                                          "Login",
                                          "Shared Folder:",
                                          "the directory: logs in again, the library scans it",
                                          42};
inline constexpr SettingSpec SaveDir{"savedir",
                                     kOptions,
                                     "SaveDir",
                                     SettingType::Folder,
                                     "",
                                     0,
                                     0,
                                     nullptr,
                                     "Transfers",
                                     "Download folder",
                                     "the transfers: new downloads are saved there"};
inline constexpr SettingSpec Downloads{"downloads",
                                       kGeneralOptions,
                                       "MaxSimDownloadsIndex",
                                       SettingType::Number,
                                       "3",
                                       1,
                                       10,
                                       "a number of slots",
                                       "Transfers",
                                       "Downloads at once",
                                       "the transfers, at once (kept as the number less one)"};
inline constexpr SettingSpec Uploads{"uploads",
                                     kGeneralOptions,
                                     "MaxSimUploadsIndex",
                                     SettingType::Number,
                                     "3",
                                     1,
                                     10,
                                     "a number of slots",
                                     "Transfers",
                                     "Uploads at once to one user",
                                     "the upload server, at once (kept as the number less one)"};
inline constexpr SettingSpec DownLimit{"downlimit",
                                       kOptions,
                                       "DownloadLimit",
                                       SettingType::Number,
                                       "0",
                                       0,
                                       kMaxKBps,
                                       "a number of KB/s",
                                       "Transfers",
                                       "Download speed limit, KB/s (0 = none)",
                                       "the transfers, at once"};
inline constexpr SettingSpec UpLimit{"uplimit",
                                     kOptions,
                                     "UploadLimit",
                                     SettingType::Number,
                                     "0",
                                     0,
                                     kMaxKBps,
                                     "a number of KB/s",
                                     "Transfers",
                                     "Upload speed limit, KB/s (0 = none)",
                                     "the upload server, at once"};
inline constexpr SettingSpec Ping{"ping",
                                  kOptions,
                                  "AllowPing",
                                  SettingType::Switch,
                                  "0",
                                  0,
                                  1,
                                  nullptr,
                                  "Options",
                                  "Let others measure the ping to this computer",
                                  "the ping service"};
inline constexpr SettingSpec PortMapping{
    "portmapping",
    kOptions,
    "PortMapping",
    SettingType::Switch,
    "1",
    0,
    1,
    nullptr,
    "Options",
    "Open my ports on the router automatically (UPnP / NAT-PMP)",
    "the port mapper: maps at once, or removes the mappings"};
inline constexpr SettingSpec Notices{
    "notices",
    kOptions,
    "TrayNotices",
    SettingType::Switch,
    "1",
    0,
    1,
    nullptr,
    "Options",
    "Tell me of messages and finished downloads while the window is hidden",
    "the window's tray notices"};
} // namespace Setting

// Every entry, in the order the console lists them.
const QList<const SettingSpec*>& SettingsRegistry();

// The entry of that name, or null.
const SettingSpec* FindSetting(const QString& name);

// Whether value suits the entry's type (a number in range, 0 or 1 for a switch): empty when it
// does, else the refusal, worded the same on every front end ("downloads needs a number of slots
// from 1 to 10"). Folders and login values are checked by the services that use them.
QString SettingValueProblem(const SettingSpec& spec, const QString& value);

// The number a Number or Choice value stands for (call after SettingValueProblem found nothing).
int SettingNumber(const QString& value);

// The type as the page's form and the README name it: text, secret, folder, number, choice,
// switch.
QString SettingTypeName(SettingType type);

// The README's table of these settings, as Markdown lines.
QString SettingsReadmeTable();
