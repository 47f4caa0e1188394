/*
 * Runs the text console. Each input line is split at TABs into unescaped fields, the first field
 * picks a command from the table filled at construction, and the command's handler answers through
 * Print as TAB-joined, escaped fields. The constructor installs the console's own user interface
 * on the core, registers the built-in, chat, search, wish and transfer commands, and then connects
 * core signals so that needed logins, scans, port mappings, reach checks, pings and chat traffic
 * become output lines. Print writes to the current writer, which the two-argument HandleLine swaps
 * for the caller's answer writer while one command runs; PrintEvent always writes to the writer
 * given at construction.
 */
#include "headless/Console.h"

#include "app/AppCore.h"
#include "app/AppSettings.h"
#include "base/TabFields.h"
#include "base/TextCodec.h"
#include "chat/ChatFrontEnd.h"
#include "chat/PrivateMessages.h"
#include "headless/ConsoleTransfer.h"
#include "headless/ConsoleUserInterface.h"
#include "headless/SearchCommands.h"
#include "headless/WishCommands.h"

#include <utility>

// Members are initialized in declaration order, m_writer before m_events, so writer is copied into
// m_writer before it is moved into m_events.
TConsole::TConsole(AppCore& core, Writer writer, QObject* parent)
    : QObject(parent), m_core(core), m_writer(writer), m_events(std::move(writer)),
      m_ui(std::make_unique<ConsoleUserInterface>(*this, core)) {
    // m_ui already exists here, since it is declared after the writers and built in the
    // initializer list.
    m_core.SetUserInterface(m_ui.get());
    AddBuiltInCommands();
    AddTransferCommands(*this, m_core);
    ConnectEvents();
}

TConsole::~TConsole() {
    // The core is detached only while it still points at this console's interface, so an interface
    // installed later is left alone.
    if (m_core.Ui() == m_ui.get()) m_core.SetUserInterface(nullptr);
}

// Adding a word that is already present replaces that command in place, so it keeps its place in
// CommandWords and the later handler wins.
void TConsole::AddCommand(Command command) {
    for (Command& c : m_commands) {
        if (c.Word == command.Word) {
            c = std::move(command);
            return;
        }
    }
    m_commands.append(std::move(command));
}

QList<QByteArray> TConsole::CommandWords() const {
    QList<QByteArray> words;
    for (const Command& c : m_commands)
        words << c.Word;
    return words;
}

void TConsole::AddBuiltInCommands() {
    AddCommand({"status", 0, "status", [this](const QStringList&) { Status(); }});
    AddCommand({"login", 4,
                "login<TAB>nick<TAB>password<TAB>connection type code<TAB>shared folder",
                [this](const QStringList& f) { Login(f); }});
    // The login and configuration dialogs' values, named: listed, or changed all or nothing.
    AddCommand({"settings", 0, "settings", [this](const QStringList&) { Settings(); }});
    AddCommand(
        {"set", 2, "set<TAB>name<TAB>value[<TAB>name<TAB>value...]", [this](const QStringList& f) {
             // An odd number of fields leaves a name without a value, so "set a b c" is refused
             // before anything changes.
             if (f.size() % 2) {
                 PrintError("set needs pairs of name and value");
                 return;
             }
             QList<AppSetting> changes;
             for (qsizetype i = 0; i + 1 < f.size(); i += 2)
                 changes.append({f[i], f[i + 1]});
             if (const QString error = ApplySettings(m_core, changes); !error.isEmpty()) {
                 PrintError(error);
                 return;
             }
             // After a successful apply, the full list is printed back, so the caller sees the
             // values as they now stand.
             Settings();
         }});
    AddCommand({"quit", 0, "quit", [this](const QStringList&) { Quit(); }});
    AddCommand({"users", 0, "users", [this](const QStringList&) { Users(); }});
    AddCommand({"rescan", 0, "rescan", [this](const QStringList&) {
                    // A false result from Rescan is reported as a needed login.
                    if (!m_core.Rescan()) Print({"needlogin"});
                }});
    AddCommand({"fav", 2, "fav<TAB>add|remove<TAB>nick", [this](const QStringList& f) { Fav(f); }});
    AddCommand({"favs", 0, "favs", [this](const QStringList&) { Favs(); }});
    AddCommand({"portmapping", 1, "portmapping<TAB>on|off", [this](const QStringList& f) {
                    // Only the exact lower-case words are accepted; "ON" is an error.
                    if (f[0] != QLatin1String("on") && f[0] != QLatin1String("off")) {
                        PrintError("portmapping takes on or off");
                        return;
                    }
                    // The accepted word is echoed back as confirmation.
                    m_core.Reachability().SetPortMappingEnabled(f[0] == QLatin1String("on"));
                    Print({"portmapping", f[0]});
                }});
    AddChatCommands();
    AddSearchCommands(*this, m_core);
    AddWishCommands(*this, m_core);
}

void TConsole::AddChatCommands() {
    TChatFrontEnd& chat = m_core.Chat();
    AddCommand(
        {"join", 1, "join<TAB>channel", [&chat](const QStringList& f) { chat.JoinChannel(f[0]); }});
    AddCommand({"part", 1, "part<TAB>channel",
                [&chat](const QStringList& f) { chat.LeaveChannel(f[0]); }});
    AddCommand(
        {"say", 1, "say<TAB>text", [&chat](const QStringList& f) { chat.CommandEntered(f[0]); }});
    AddCommand({"msg", 2, "msg<TAB>nick<TAB>text", [this](const QStringList& f) {
                    // A message to nobody online would otherwise vanish without a word.
                    if (m_core.Messages().SendMessageToOtherUser(f[0].toUtf8(), f[1].toUtf8()) ==
                        TPrivateMessages::TSendResult::UnknownUser)
                        PrintError("no such user: " + f[0]);
                }});
    AddCommand(
        {"sayto", 2, "sayto<TAB>channel or nick<TAB>text", [this, &chat](const QStringList& f) {
             // A false result from SayTo means the name matched neither an open channel nor a
             // conversation.
             if (!chat.SayTo(f[0], f[1])) PrintError("no such channel or conversation: " + f[0]);
         }});
    AddCommand({"channels", 0, "channels", [this, &chat](const QStringList&) {
                    // Pages whose names IsChannelName rejects are left out of the list.
                    for (const QString& name : chat.PageNames())
                        if (TChatFrontEnd::IsChannelName(name)) Print({"channel", name, "open"});
                    Print({"end", "channels"});
                }});
    AddCommand({"conversations", 0, "conversations", [this, &chat](const QStringList&) {
                    TConversations& c = chat.Conversations();
                    for (const QString& nick : c.Names())
                        Print({"conversation", nick, QString::number(c.Unread(nick))});
                    Print({"end", "conversations"});
                }});
    AddCommand({"history", 1, "history<TAB>nick", [this, &chat](const QStringList& f) {
                    TConversations& c = chat.Conversations();
                    for (const TConversationLine& l : c.Lines(f[0]))
                        Print({"history", f[0], l.Time.toString(Qt::ISODate),
                               l.Outgoing ? "out" : "in",
                               l.Route == TConversationLine::Peer ? "peer" : "chat", l.Text});
                    // Listed is seen: the window and the page count what is still unread.
                    c.MarkRead(f[0]);
                    Print({"end", "history"});
                }});
    // Channel pages come and go with Join, Leave and typed /join and /part; a front end that
    // starts later asks with channels.
    connect(&chat, &TChatFrontEnd::PageAdded, this, [this](const QString& name) {
        if (TChatFrontEnd::IsChannelName(name)) Print({"channel", name, "open"});
    });
    connect(&chat, &TChatFrontEnd::PageRemoved, this, [this](const QString& name) {
        if (TChatFrontEnd::IsChannelName(name)) Print({"channel", name, "closed"});
    });
    connect(&chat, &TChatFrontEnd::LineAdded, this,
            [this](const QString& channel, int, const QString& text) {
                // The int argument of LineAdded is dropped; only the channel and the text reach
                // the output.
                Print({"chat", channel, text});
            });
    // The login dialog would open for a message sent before the login.
    connect(&m_core.Messages(), &TPrivateMessages::NeedLogin, this,
            [this] { Print({"needlogin"}); });
    connect(&m_core.Messages(), &TPrivateMessages::IncomingMessage, this,
            [this](const QByteArray& sender, const QByteArray& text) {
                // Sender and text arrive as bytes and are decoded with DecodeFileText, the same
                // decoding used for nicks elsewhere here.
                Print({"message", DecodeFileText(sender), DecodeFileText(text)});
            });
}

void TConsole::ConnectEvents() {
    connect(&m_core.Directory(), &DirectoryService::NeedLogin, this,
            [this](bool) { Print({"needlogin"}); });
    connect(&m_core, &AppCore::Ready, this, [this](int uploadPort, int udpPort) {
        Print({"ready", QString::number(uploadPort), QString::number(udpPort)});
    });
    connect(&m_core.Directory(), &DirectoryService::OnlineUsersChanged, this, [this](int count) {
        Print({"online", QString::number(count)});
    });
    connect(&m_core, &AppCore::ScanFinished, this, [this](int songs, int mb) {
        Print({"scan", QString::number(songs), QString::number(mb)});
    });
    connect(&m_core.Reachability(), &ReachabilityService::PortMappingChanged, this,
            [this](const PortMap::Mapping& m) {
                // An unmapped port shows as "-", and a mapped one as address:port.
                Print({"portmap", PortMap::ProtocolName(m.Proto), QString::number(m.LocalPort),
                       m.Mapped() ? m.ExternalAddress + ':' + QString::number(m.ExternalPort)
                                  : QStringLiteral("-"),
                       m.Method, m.Text});
            });
    connect(&m_core.Reachability(), &ReachabilityService::ReachChecked, this,
            [this](int port, TReachClient::Reach tcp, TReachClient::Reach udp) {
                Print({"reach", "tcp", QString::number(port), TReachClient::Word(tcp)});
                Print({"reach", "udp", "3593", TReachClient::Word(udp)});
                // What to do, in the words of the window's status line.
                const QString text = TReachClient::Text(port, tcp, udp);
                // A tell line is added only when either protocol is reported No; other outcomes
                // print just the two reach lines.
                if (tcp == TReachClient::Reach::No || udp == TReachClient::Reach::No)
                    Print({"tell", text});
            });
    connect(&m_core.Ping(), &PingService::Shown, this, [this](const QByteArray& nick, quint32 ms) {
        // Whole milliseconds, as scripts read them: an answer under 1 ms is 0.
        Print({"ping", DecodeFileText(nick), QString::number(PingMs(ms))});
    });
    // The first-run dialogs are accepted as they stand: the language stays, the terms are taken.
    connect(&m_core.FirstStart(), &FirstStartService::ShowLanguageDialog, this, [this] {
        QString name = m_core.Languages().Name();
        // When no language name is known, English is reported.
        if (name.isEmpty()) name = QStringLiteral("English");
        Print({"ask", "Select Language", name});
    });
    connect(&m_core.FirstStart(), &FirstStartService::ShowDisclaimer, this, [this] {
        Print({"ask", "Legal Disclaimer", "Accept"});
        // The terms are accepted right after the line is printed, without waiting for any reply.
        m_core.FirstStart().AcceptTerms();
    });
}

void TConsole::HandleLine(const QByteArray& raw) {
    // Once quitting, every further line is ignored.
    if (m_quitting) return;
    QByteArray line = raw;
    // A CRLF line end loses its CR, and a line that is then empty does nothing.
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty()) return;
    QStringList fields = SplitFields(line);
    // Splitting a non-empty line always yields at least one field, so takeFirst has a word to
    // take.
    const QString word = fields.takeFirst();
    for (const Command& c : m_commands) {
        // The lookup scans the table in order and compares exact text, so case matters.
        if (QString::fromUtf8(c.Word) != word) continue;
        // Fields beyond MinFields pass through to the handler. With too few, the usage is printed
        // and the handler is not run: login with three fields prints the login usage.
        if (fields.size() < c.MinFields) {
            PrintError("too few fields: " + c.Usage);
            return;
        }
        c.Run(fields);
        return;
    }
    PrintError("unknown command: " + word);
}

void TConsole::HandleLine(const QByteArray& line, const Writer& answer) {
    // Restored however the command ends, and nested calls restore in turn.
    struct Restore {
        Writer& target;
        Writer saved;
        ~Restore() { target = std::move(saved); }
    } restore{m_writer, std::exchange(m_writer, answer)};
    HandleLine(line);
}

void TConsole::HandleEndOfInput() {
    // Quitting twice is avoided: a quit command followed by end of input runs Exit only once.
    if (!m_quitting) Quit();
}

void TConsole::Print(const QStringList& fields) {
    // With no writer set, the line is dropped.
    if (m_writer) m_writer(JoinFields(fields));
}

void TConsole::PrintEvent(const QStringList& fields) {
    if (m_events) m_events(JoinFields(fields));
}

void TConsole::Status() {
    Print({"status", m_core.Directory().NickName(),
           QString::number(m_core.Directory().OnlineUserCount()),
           QString::number(m_core.Library().SongCount()),
           QString::number(m_core.Library().TotalMB()), QString::number(m_core.UploadPort()),
           QString::number(m_core.Search().ListeningUdpPort())});
}

void TConsole::Login(const QStringList& f) {
    LoginInput in;
    in.Nick = f[0];
    in.Password = f[1];
    bool ok = false;
    // A code that is not a number becomes -1, left for ApplyLoginValues to judge.
    const int code = f[2].trimmed().toInt(&ok);
    in.ConnectionType = ok ? code : -1;
    in.SharedFolder = f[3];
    const LoginCheck check = ApplyLoginValues(m_core, in);
    // A failed check without a message prints nothing.
    if (!check.Ok() && !check.Message.isEmpty()) Print({"tell", check.Message});
}

void TConsole::Settings() {
    for (const AppSetting& s : CurrentSettings(m_core))
        Print({"setting", s.Name, s.Value});
    Print({"end", "settings"});
}

namespace {
QStringList UserFields(const char* word, const TOnlineUser& u) {
    // A ping of 0 gives an empty last field rather than "0".
    return {QString::fromLatin1(word),
            DecodeFileText(u.Nick),
            u.IP,
            u.Port,
            QString::number(u.SongCount),
            QString::number(u.SharedMB),
            ConnectionTypeName(u.ConnType),
            u.Ping == 0 ? QString() : QString::number(PingMs(u.Ping))};
}
} // namespace

void TConsole::Users() {
    for (const TOnlineUserPtr& u : m_core.Directory().OnlineUsers().Users())
        Print(UserFields("user", *u));
    // The closing end line lets a reader know the list is complete, even when it is empty.
    Print({"end", "users"});
}

void TConsole::Fav(const QStringList& f) {
    const QByteArray nick = f[1].toUtf8();
    // Only add and remove are accepted; any other word is an error and skips the refresh below.
    if (f[0] == "add") {
        // A refused add is reported, but the favourites are still refreshed afterwards.
        if (!m_core.Directory().AddUserToFavorites(nick))
            PrintError("this nick cannot be stored as a favourite: " + f[1]);
    } else if (f[0] == "remove") {
        m_core.Directory().Favorites().RemoveFavorite(nick);
    } else {
        PrintError("fav needs add or remove");
        return;
    }
    m_core.Directory().UpdateFavorites();
}

void TConsole::Favs() {
    // Refreshed first, so the model matches the stored favourites before its rows are read.
    m_core.Directory().UpdateFavorites();
    const TUserListModel& model = m_core.Directory().FavoritesModel();
    for (int row = 0; row < model.rowCount(); ++row)
        Print(UserFields("fav", *model.User(row)));
    Print({"end", "favs"});
}

void TConsole::Quit() {
    // The tray menu's Exit: save, empty temp/, end with status 0.
    m_quitting = true;
    m_core.Exit();
    m_core.Close();
}

QByteArray TConsole::EscapeField(const QString& field) {
    // Control bytes from a peer would act on the terminal: written as \xNN.
    return EscapeTabField(field, true);
}

QString TConsole::UnescapeField(const QByteArray& field) {
    return UnescapeTabField(field);
}

QStringList TConsole::SplitFields(const QByteArray& line) {
    QStringList fields;
    // The line is split on raw TAB bytes before unescaping, so an escaped \t stays inside its
    // field.
    for (const QByteArray& f : line.split('\t'))
        fields << UnescapeField(f);
    return fields;
}

QByteArray TConsole::JoinFields(const QStringList& fields) {
    QByteArray line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        // Separators go only between fields: {"a", "b"} becomes a<TAB>b, with no trailing TAB.
        if (i) line += '\t';
        line += EscapeField(fields[i]);
    }
    return line;
}
