#include "chat/ChatFrontEnd.h"

#include "base/Crypt.h"
#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/TextCodec.h"
#include "base/UserInterface.h"
#include "library/StringHandling.h"
#include "net/HttpCli.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>

#include <exception>

const char* const TChatFrontEnd::HomeChannelName = "#orlos";
const char* const TChatFrontEnd::ChannelKey = "quelmarv";

namespace {

const char* const kOptions = "Options";
// The channel list is a few lines; anything far larger is not one.
constexpr qint64 kMaxChannelListBytes = 256 * 1024;

// Runs one step; whatever it raises is logged under its tag and goes no further.
// Case folding for matching is ASCII only.
QString AsciiLower(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= 'A' && c <= 'Z') c = QChar(c.unicode() + 32);
    }
    return out;
}

QString AsciiUpper(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= 'a' && c <= 'z') c = QChar(c.unicode() - 32);
    }
    return out;
}

QString Text(const QByteArray& bytes) {
    return DecodeFileText(bytes);
}

// Lines of a text file, without their line ends; empty when the file cannot be read.
bool ReadLines(const QString& path, QByteArrayList* lines) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray data = f.readAll();
    data.append('\0'); // the end mark the line splitter expects
    LoadMemoFromMemoryStream(*lines, data);
    return true;
}

// The characters of a text, so that a repeated character outside the basic plane counts once.
QList<uint> Characters(const QString& text) {
    return text.toUcs4();
}

} // namespace

quint32 ChatColourRgb(TChatColour colour) {
    switch (colour) {
    case TChatColour::Green:
        return 0x008000;
    case TChatColour::Blue:
        return 0x0000FF;
    case TChatColour::Black:
        break;
    }
    return 0x000000;
}

// ---------------------------------------------------------------------------------------------
// Channel pages

bool TChatChannelPage::HasMember(const QString& nick) const {
    return Members.stringList().contains(nick);
}

void TChatChannelPage::AddMember(const QString& nick) {
    if (nick.isEmpty() || HasMember(nick)) return;
    const QStringList list = Members.stringList();
    int at = 0;
    while (at < list.size() && QString::compare(list[at], nick, Qt::CaseInsensitive) <= 0)
        ++at;
    Members.insertRows(at, 1);
    Members.setData(Members.index(at), nick);
}

bool TChatChannelPage::RemoveMember(const QString& nick) {
    const int at = int(Members.stringList().indexOf(nick));
    if (at < 0) return false;
    Members.removeRows(at, 1);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The rules

QList<QByteArray> TChatFrontEnd::SelectServerLines(const QByteArray& fileText) {
    QByteArrayList lines;
    QByteArray data = fileText;
    data.append('\0');
    LoadMemoFromMemoryStream(lines, data);
    QList<QByteArray> chosen;
    for (const QByteArray& line : lines) {
        if (line.toLower().contains("efnet")) chosen.append(line);
    }
    return chosen;
}

TChatServer TChatFrontEnd::ParseServerLine(const QByteArray& line) {
    TChatServer s;
    QByteArray rest = line;
    const int colons = line.contains("Random") ? 1 : 2;
    for (int i = 0; i < colons; ++i) {
        const qsizetype c = rest.indexOf(':');
        if (c < 0) return s;
        rest = rest.mid(c + 1);
    }
    const qsizetype c = rest.indexOf(':');
    if (c < 0) return s;
    const QByteArray host = rest.left(c).trimmed();
    rest = rest.mid(c + 1);
    // The port is the leading number (the start of a range such as 6660-6669): a port of other
    // than four digits would be cut or run into the text behind it if four characters were taken.
    qsizetype n = 0;
    while (n < rest.size() && n < 5 && rest[n] >= '0' && rest[n] <= '9')
        ++n;
    bool ok = false;
    const int port = rest.left(n).toInt(&ok);
    if (!ok || port < 1 || port > 65535 || host.isEmpty()) return s;
    s.Host = host;
    s.Port = QByteArray::number(port);
    return s;
}

bool TChatFrontEnd::FindDuplicateCars(const QString& message) {
    const QList<uint> c = Characters(message);
    int run = 1;
    for (qsizetype i = 1; i < c.size(); ++i) {
        run = c[i] == c[i - 1] ? run + 1 : 1;
        if (run >= 4) return true;
    }
    return false;
}

bool TChatFrontEnd::StringCycled(const QString& message, int n) {
    const QList<uint> c = Characters(message);
    if (n <= 0 || c.size() < 2 * n) return false;
    for (qsizetype piece = n; piece + n <= c.size(); piece += n) {
        for (int k = 0; k < n; ++k) {
            if (c[piece + k] != c[k]) return false;
        }
    }
    return true;
}

bool TChatFrontEnd::IsCycled(const QString& message) {
    const int half = int(Characters(message).size() / 2);
    for (int n = 2; n <= half; ++n) {
        if (StringCycled(message, n)) return true;
    }
    return false;
}

bool TChatFrontEnd::MessagePassedUglyWordFilter(QString& message, const QStringList& uglyWords) {
    if (message.isEmpty()) return false;
    const QString lower = AsciiLower(message);
    for (const QString& word : uglyWords) {
        if (!word.isEmpty() && lower.contains(word)) return false;
    }
    if (FindDuplicateCars(message)) return false;
    if (IsCycled(message)) return false;
    // Shouting is shown in lower case.
    if (AsciiUpper(message) == message) message = lower;
    return true;
}

bool TChatFrontEnd::CheckLast10Lines(const QList<TChatLine>& lines, const QString& line) {
    if (lines.size() < RepeatWindow) return true;
    for (qsizetype i = lines.size() - RepeatWindow; i < lines.size(); ++i) {
        if (lines[i].Text == line) return false;
    }
    return true;
}

QStringList TChatFrontEnd::NamesOfReply(const QString& content) {
    QStringList names;
    const qsizetype colon = content.indexOf(':');
    QString rest = colon < 0 ? content : content.mid(colon + 1);
    // Several blanks in a row would give empty names; they are skipped.
    for (const QString& name : rest.split(' ', Qt::SkipEmptyParts))
        names.append(name);
    return names;
}

bool TChatFrontEnd::IsChannelName(const QString& caption) {
    return !caption.isEmpty() && QStringLiteral("#&+!").contains(caption.front());
}

// ---------------------------------------------------------------------------------------------
// Life

TChatFrontEnd::TChatFrontEnd(TIniFile& settings, std::unique_ptr<TIRCClient> client,
                             QObject* parent)
    : QObject(parent), m_settings(&settings), m_client(std::move(client)),
      m_programDir(DataFolder::Path()), m_homeChannel(QString::fromLatin1(HomeChannelName)) {
    if (!m_client) m_client = std::make_unique<TIRCClient>();
    if (!m_programDir.isEmpty()) m_conversations.SetFolder(FilePath("conversations"));
    connect(&m_conversations, &TConversations::LineAdded, this,
            [this](const QString& nick, const TConversationLine& line) {
                if (m_peerPages && line.Route == TConversationLine::Peer) ShowPeerLine(nick, line);
            });
    BindClient();
    m_timeOutTimer.setInterval(1000);
    connect(&m_timeOutTimer, &QTimer::timeout, this, &TChatFrontEnd::CheckConnectionTimeOut);
}

TChatFrontEnd::~TChatFrontEnd() {
    m_chatStopped = true;
    if (m_channelDownload) delete m_channelDownload.data();
    // The client's own destructor closes the connection; no event reaches us any more.
    m_client.reset();
    qDeleteAll(m_pages);
}

void TChatFrontEnd::SetProgramDir(const QString& dir) {
    m_programDir = dir;
    m_conversations.SetFolder(dir.isEmpty() ? QString() : FilePath("conversations"));
}

void TChatFrontEnd::BindClient() {
    TIRCClient* c = m_client.get();
    connect(c, &TIRCClient::OnConnect, this, [this] { ircClientConnect(); });
    connect(c, &TIRCClient::OnDisconnect, this, [this] { ircClientDisconnect(); });
    connect(
        c, &TIRCClient::OnError, this,
        [this](TUser* u, const QByteArray& n, const QByteArray& e) { ircClientError(u, n, e); });
    connect(c, &TIRCClient::OnJoined, this, [this](TChannel* ch) { ircClientJoined(ch); });
    connect(c, &TIRCClient::OnParted, this, [this](TChannel* ch) { ircClientParted(ch); });
    connect(c, &TIRCClient::OnJoin, this, [this](TUser* u, TChannel* ch) { ircClientJoin(u, ch); });
    connect(c, &TIRCClient::OnMessage, this,
            [this](TUser* u, TChannel* ch, const QByteArray& t) { ircClientMessage(u, ch, t); });
    connect(c, &TIRCClient::OnPart, this,
            [this](TUser* u, TChannel* ch, const QByteArray& r) { ircClientPart(u, ch, r); });
    connect(c, &TIRCClient::OnKick, this,
            [this](TUser* u, TUser* v, TChannel* ch) { ircClientKick(u, v, ch); });
    connect(c, &TIRCClient::OnNickChange, this,
            [this](TUser* u, const QByteArray& n) { ircClientNickChange(u, n); });
    connect(c, &TIRCClient::OnQuit, this, [this](TUser* u) { ircClientQuit(u); });
    connect(c, &TIRCClient::OnRaw, this,
            [this](TUser* u, const QByteArray& w, const QByteArray& t, bool&) {
                ircClientRaw(u, w, t);
            });
    connect(
        c, &TIRCClient::OnSystem, this,
        [this](TUser* u, const QByteArray& w, const QByteArray& t) { ircClientSystem(u, w, t); });
}

quint32 TChatFrontEnd::Random(quint32 bound) const {
    if (bound == 0) return 0;
    if (m_random) return m_random(bound) % bound;
    return QRandomGenerator::global()->bounded(bound);
}

QString TChatFrontEnd::FilePath(const QString& name) const {
    QString dir = m_programDir;
    if (!dir.isEmpty() && !dir.endsWith('/')) dir += '/';
    return dir + name;
}

void TChatFrontEnd::Log(const QString& line) {
    m_hiddenLog.append(line);
    // One line a second would otherwise grow without end over a long run.
    while (m_hiddenLog.size() > HiddenLogLines)
        m_hiddenLog.removeFirst();
    emit HiddenLogLine(line);
}

void TChatFrontEnd::LoadUglyWords() {
    m_uglyWords.clear();
    Guarded("Chat/LoadUglyWords", [&] {
        QByteArrayList lines;
        if (!ReadLines(FilePath("uglywords.txt"), &lines)) throw std::runtime_error("no file");
        for (const QByteArray& line : lines) {
            // An empty word would be found in every message and silence the whole chat.
            const QString word = AsciiLower(Text(DeCrypt(line)));
            if (!word.isEmpty()) m_uglyWords.append(word);
        }
    });
}

void TChatFrontEnd::StartChat() {
    InitializeChatSettings();
    ConnectToChat();
}

void TChatFrontEnd::LoadChannelList() {
    QByteArrayList lines;
    if (!ReadLines(FilePath("channels.txt"), &lines)) throw std::runtime_error("no channel list");
    for (const QByteArray& line : lines) {
        const QString name = Text(line).trimmed();
        if (!name.isEmpty()) m_channelList.append(name);
    }
    emit ChannelListChanged();
}

void TChatFrontEnd::InitializeChatSettings() {
    m_started = true;
    // Each step stands on its own: a missing channel list only leaves the Join list empty.
    Guarded("Chat/InitializeChatSettings", [&] { LoadChannelList(); });
    Guarded("Chat/InitializeChatSettings", [&] {
        if (m_settings->ReadExactlyTrue(kOptions, "UseSocksProxy")) {
            m_client->SetSocksServer(
                m_settings->ReadString(kOptions, "SocksProxyServer", QString()).toUtf8());
            m_client->SetSocksPort(
                m_settings->ReadString(kOptions, "SocksProxyPort", QString()).toUtf8());
        }
        m_client->SetNick(m_nickName);
        m_client->SetAltNick(m_nickName.left(5) + QByteArray::number(100 + Random(900)));
    });
    DownloadChatChannelList();
    ReadServerList();
    Guarded("Chat/InitializeChatSettings", [&] {
        m_homeChannel = QString::fromLatin1(HomeChannelName);
        AddNewChannelTabSheet(m_homeChannel);
    });
}

void TChatFrontEnd::ReadServerList() {
    m_serverList.clear();
    Guarded("Chat/ReadServerList", [&] {
        QFile f(FilePath("servers.ini"));
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no server list");
        m_serverList = SelectServerLines(f.readAll());
    });
}

void TChatFrontEnd::GetRandomServer() {
    m_chatServer.clear();
    m_chatPort.clear();
    Guarded("Chat/GetRandomServer", [&] {
        if (m_serverList.isEmpty()) throw std::runtime_error("no servers");
        const TChatServer s = ParseServerLine(m_serverList.at(Random(m_serverList.size())));
        if (!s.Valid()) throw std::runtime_error("bad server line");
        m_chatServer = s.Host;
        m_chatPort = s.Port;
    });
}

void TChatFrontEnd::AttemptFailed() {
    m_attemptOpen = false;
    if (m_outageTold || m_chatStopped) return;
    m_outageTold = true;
    // Said once: the retries that follow go to the hidden log only, so they neither flood the
    // pane nor stop showing once the repeat filter drops identical lines.
    AddLineToDisplay(QString::fromLatin1(HomeChannelName),
                     "*** No chat server can be reached. Still trying in the background...",
                     EventPane);
}

void TChatFrontEnd::AddStatusLine(const QString& line) {
    const QString channel = FindPage(m_currentChannel) ? m_currentChannel : m_homeChannel;
    AddLineToDisplay(channel, line, EventPane);
}

void TChatFrontEnd::ConnectToChat() {
    Guarded(nullptr, [&] {
        if (m_attemptOpen) AttemptFailed(); // the last server never let us in
        m_client->Disconnect(true);
        m_chatStopped = false;
        m_chatTimeOutCount = 0;
        m_lastAttempt.start();
        // Nobody is known in any channel until the server lists the members again.
        for (TChatChannelPage* page : m_pages)
            page->Members.setStringList({});
        GetRandomServer();
        m_client->SetServer(m_chatServer);
        m_client->SetPort(m_chatPort);
        const QString line = "Logging in to chat server (" + Text(m_chatServer) + ")...";
        if (m_outageTold)
            Log(line);
        else
            AddLineToDisplay(QString::fromLatin1(HomeChannelName), line, EventPane);
        m_attemptOpen = true;
        // Without a server there is nothing to connect to; the time-out ticks draw again.
        if (m_chatServer.isEmpty())
            AttemptFailed();
        else
            m_client->Connect();
    });
}

void TChatFrontEnd::CheckConnectionTimeOut() {
    if (!m_started) return;
    Guarded("TimerChatTimeOutTimer", [&] {
        const char* states[] = {"Disconnected  :", "Connecting  :", "LoggingOn  :", "Connected  :"};
        Log(QStringLiteral("TimerChatTimeOut.Enabled  :") +
            QString::fromLatin1(states[int(m_client->State())]));
        if (m_client->State() == TIRCState::Connected || m_chatStopped) return;
        if (++m_chatTimeOutCount >= TimeOutTicks) ConnectToChat();
    });
}

void TChatFrontEnd::Stop() {
    m_chatStopped = true;
    Guarded(nullptr, [&] {
        if (m_client->State() == TIRCState::Connected) m_client->Quit(QByteArray());
        m_client->Disconnect(false);
    });
}

// ---------------------------------------------------------------------------------------------
// Channel list download

void TChatFrontEnd::DownloadChatChannelList() {
    Guarded("DownloadChatChannelList", [&] {
        if (m_channelListUrl.isEmpty() || m_channelDownload) return;
        auto* http = new THttpCli(this);
        m_channelDownload = http;
        if (m_settings->ReadNotFalse(kOptions, "UseProxy")) {
            http->SetProxy(m_settings->ReadString(kOptions, "ProxyServer", QString()));
            http->SetProxyPort(m_settings->ReadString(kOptions, "ProxyPort", QString()));
        }
        auto* body = new QBuffer(http);
        body->open(QIODevice::WriteOnly);
        http->SetURL(m_channelListUrl);
        http->SetRcvdStream(body);
        http->SetMaxBodySize(kMaxChannelListBytes);
        connect(http, &THttpCli::OnRequestDone, this,
                [this](THttpCli* sender, THttpCli::THttpRequest, int error) {
                    ChannelListDone(sender, error);
                });
        http->GetASync();
    });
}

void TChatFrontEnd::ChannelListDone(THttpCli* http, int error) {
    Guarded("GetPageRequestDone", [&] {
        auto* body = qobject_cast<QBuffer*>(http->RcvdStream());
        // Only a whole, successful answer with at least one name replaces what is stored.
        if (error != 0 || http->StatusCode() != 200 || !body) return;
        QByteArray data = body->data();
        data.append('\0');
        QByteArrayList lines;
        LoadMemoFromMemoryStream(lines, data);
        QStringList names;
        for (const QByteArray& line : lines) {
            const QString name = Text(line).trimmed();
            if (!name.isEmpty()) names.append(name);
        }
        if (names.isEmpty()) return;
        m_channelList = names;
        emit ChannelListChanged();
        if (!SaveChannelList(names)) throw std::runtime_error("channels.txt not written");
    });
    http->deleteLater();
}

bool TChatFrontEnd::SaveChannelList(const QStringList& names) {
    // Written whole or not at all, so a full disk never leaves half a list.
    QSaveFile f(FilePath("channels.txt"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (const QString& name : names)
        f.write(name.toUtf8() + "\r\n");
    return f.commit();
}

// ---------------------------------------------------------------------------------------------
// Pages

TChatChannelPage* TChatFrontEnd::FindPage(const QString& caption) const {
    for (TChatChannelPage* p : m_pages) {
        if (p->Name == caption) return p;
    }
    return nullptr;
}

QStringListModel* TChatFrontEnd::FindListBox(const QString& channel) const {
    TChatChannelPage* p = FindPage(channel);
    return p ? &p->Members : nullptr;
}

const QList<TChatLine>* TChatFrontEnd::FindRichEdit(const QString& channel, int tag) const {
    TChatChannelPage* p = FindPage(channel);
    if (!p || (tag != EventPane && tag != ConversationPane)) return nullptr;
    return &p->Pane(tag);
}

QStringList TChatFrontEnd::PageNames() const {
    QStringList names;
    for (TChatChannelPage* p : m_pages)
        names.append(p->Name);
    return names;
}

void TChatFrontEnd::AddNewChannelTabSheet(const QString& channel) {
    // A second page of the same caption could never be reached by name.
    if (!FindPage(channel)) {
        m_pages.append(new TChatChannelPage(channel));
        emit PageAdded(channel);
    }
    emit PageActivated(channel);
}

void TChatFrontEnd::AddLineToDisplay(const QString& channel, const QString& line, int tag,
                                     TChatColour colour) {
    Guarded("Chat/CheckLast10Lines", [&] {
        TChatChannelPage* page = FindPage(channel);
        if (!page || (tag != EventPane && tag != ConversationPane)) return;
        QList<TChatLine>& lines = page->Pane(tag);
        // Repeats are channel noise; in a private conversation every line was meant.
        if (IsChannelName(channel) && !CheckLast10Lines(lines, line)) return;
        int removed = 0;
        while (lines.size() >= MaxPaneLines) {
            lines.removeFirst();
            ++removed;
        }
        lines.append({line, colour});
        emit LineAdded(channel, tag, line, colour, removed);
    });
}

void TChatFrontEnd::JoinChannel(const QString& entry) {
    Guarded("btnJoinChatChannelClick", [&] {
        QString channel = AsciiLower(entry.trimmed());
        if (channel.isEmpty()) return;
        if (!channel.startsWith('#')) channel.prepend('#');
        AddNewChannelTabSheet(channel);
        m_client->Join(channel.toUtf8(), ChannelKey);
    });
}

void TChatFrontEnd::LeaveChannel(const QString& caption) {
    Guarded("btnLeaveChatChannelClick", [&] {
        if (!FindPage(caption)) return;
        // A conversation's page is only closed: there is no channel to part.
        if (IsChannelName(caption)) m_client->Part(caption.toUtf8());
        RemovePageNamed(caption);
    });
}

void TChatFrontEnd::RemovePageNamed(const QString& caption) {
    TChatChannelPage* page = FindPage(caption);
    if (!page) return;
    m_pages.removeOne(page);
    if (m_currentChannel == caption) m_currentChannel.clear();
    emit PageRemoved(caption);
    delete page;
}

void TChatFrontEnd::OpenConversation(const QString& nick, bool activate) {
    Guarded("Chat/OpenConversation", [&] {
        if (nick.isEmpty() || IsChannelName(nick)) return;
        if (!FindPage(nick)) {
            auto* page = new TChatChannelPage(nick);
            // The end of the history, so the page shows what was said before (earlier runs too).
            QList<TConversationLine> history = m_conversations.Lines(nick);
            if (history.size() > MaxPaneLines) history.remove(0, history.size() - MaxPaneLines);
            const QString own = Text(m_client->Nick());
            for (const TConversationLine& l : history) {
                // Peer lines went out under the network nick, chat lines under the chat
                // server's, which may differ when the server renamed us.
                const QString speaker = !l.Outgoing ? nick
                                        : l.Route == TConversationLine::Peer
                                            ? PeerOwnNick()
                                            : (own.isEmpty() ? OwnNick() : own);
                page->Conversation.append(
                    {QStringLiteral("<%1> %2").arg(speaker, l.Text), TChatColour::Black, l.Time});
            }
            m_pages.append(page);
            emit PageAdded(nick);
        }
        if (activate) {
            m_currentChannel = nick;
            emit PageActivated(nick);
        }
    });
}

QString TChatFrontEnd::OwnNick() const {
    const QString nick = Text(m_client->Nick());
    return nick.isEmpty() ? Text(m_nickName) : nick;
}

// A peer message goes out under the network nick, whatever name the chat server knows us by.
QString TChatFrontEnd::PeerOwnNick() const {
    return m_nickName.isEmpty() ? OwnNick() : Text(m_nickName);
}

void TChatFrontEnd::ShowPeerLine(const QString& nick, const TConversationLine& line) {
    Guarded("Chat/ShowPeerLine", [&] {
        if (nick.isEmpty() || IsChannelName(nick)) return;
        // A new page reads its history, which holds this line already.
        if (!FindPage(nick)) {
            OpenConversation(nick, false);
            return;
        }
        AddLineToDisplay(
            nick, QStringLiteral("<%1> %2").arg(line.Outgoing ? PeerOwnNick() : nick, line.Text),
            ConversationPane);
    });
}

bool TChatFrontEnd::IsPeerConversation(const QString& nick) {
    if (!m_peerSender || nick.isEmpty() || IsChannelName(nick)) return false;
    const QList<TConversationLine> lines = m_conversations.Lines(nick);
    return !lines.isEmpty() && lines.last().Route == TConversationLine::Peer;
}

void TChatFrontEnd::AddPrivateLine(const QString& nick, const QString& speaker, const QString& text,
                                   bool outgoing) {
    // An incoming message opens its page without showing it: what the user is typing keeps
    // going where it was going.
    OpenConversation(nick, false);
    m_conversations.Append(nick, outgoing, TConversationLine::Chat, text);
    AddLineToDisplay(nick, QStringLiteral("<%1> %2").arg(speaker, text), ConversationPane);
}

bool TChatFrontEnd::SayTo(const QString& caption, const QString& text) {
    if (text.startsWith('/')) {
        CommandEntered(text);
        return true;
    }
    // A conversation may be written to before its page was opened.
    if (caption.isEmpty()) return false;
    if (!FindPage(caption)) {
        if (IsChannelName(caption)) return false;
        OpenConversation(caption, false);
    }
    // The current page is set for this one line only: the window's choice stays.
    const QString shown = m_currentChannel;
    m_currentChannel = caption;
    CommandEntered(text);
    if (FindPage(shown) || shown.isEmpty()) m_currentChannel = shown;
    return true;
}

void TChatFrontEnd::CommandEntered(const QString& input) {
    Guarded("editCommandKeyPress", [&] {
        // The answer to a peer goes back as a peer message, with or without a chat server.
        if (!input.startsWith('/') && IsPeerConversation(m_currentChannel)) {
            const QString why = m_peerSender(m_currentChannel, input);
            if (!why.isEmpty())
                AddLineToDisplay(m_currentChannel, "*** Not sent, " + why + ": " + input,
                                 ConversationPane);
            return;
        }
        if (m_client->State() != TIRCState::Connected) {
            // Shown as said, the line would look delivered while it went nowhere.
            AddStatusLine("*** Not sent, no chat server is connected: " + input);
            return;
        }
        if (input.startsWith('/')) {
            // Blanks, tabs, CR and LF delimit the words.
            auto isBlank = [](QChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
            auto word = [&](qsizetype& at) {
                while (at < input.size() && isBlank(input[at]))
                    ++at;
                const qsizetype start = at;
                while (at < input.size() && !isBlank(input[at]))
                    ++at;
                return input.mid(start, at - start);
            };
            auto rest = [&](qsizetype at) {
                while (at < input.size() && input[at] == ' ')
                    ++at;
                return input.mid(at);
            };
            qsizetype at = 0;
            const QString command = word(at);
            if (command == "/msg") {
                const QString target = word(at);
                const QString text = rest(at < input.size() ? at + 1 : at);
                m_client->Say(target.toUtf8(), text.toUtf8());
                AddLineToDisplay(m_currentChannel,
                                 QStringLiteral("Message to <%1> %2").arg(target, text),
                                 ConversationPane);
                // The reply arrives on the person's page; it is there from the first word.
                if (!target.isEmpty() && !IsChannelName(target))
                    AddPrivateLine(target, Text(m_client->Nick()), text, true);
            } else if (command == "/query") {
                const QString target = word(at);
                const QString text = rest(at < input.size() ? at + 1 : at);
                if (target.isEmpty() || IsChannelName(target)) {
                    AddStatusLine("*** /query needs a nick");
                    return;
                }
                OpenConversation(target, true);
                if (!text.isEmpty()) {
                    m_client->Say(target.toUtf8(), text.toUtf8());
                    AddPrivateLine(target, Text(m_client->Nick()), text, true);
                }
            } else if (command == "/quit") {
                m_client->Quit(rest(at < input.size() ? at + 1 : at).toUtf8());
            } else {
                m_client->SendLine(input.mid(1).toUtf8());
            }
        } else if (!m_currentChannel.isEmpty() && !IsChannelName(m_currentChannel)) {
            m_client->Say(m_currentChannel.toUtf8(), input.toUtf8());
            AddPrivateLine(m_currentChannel, Text(m_client->Nick()), input, true);
        } else if (!m_currentChannel.isEmpty()) {
            m_client->Say(m_currentChannel.toUtf8(), input.toUtf8());
            AddLineToDisplay(m_currentChannel,
                             QStringLiteral("<%1> %2").arg(Text(m_client->Nick()), input),
                             ConversationPane);
        } else {
            AddStatusLine("*** No current channel");
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Client events

void TChatFrontEnd::ircClientConnect() {
    Guarded("ircClientConnect", [&] {
        Log("*** Connecting to " + Text(m_chatServer) + " port " + Text(m_chatPort));
        Log("*** Connected");
    });
}

void TChatFrontEnd::ircClientDisconnect() {
    Guarded(nullptr, [&] {
        Log("*** Disconnected   (ircClientDisconnect)");
        if (m_chatStopped) return;
        if (m_attemptOpen) AttemptFailed();
        // A server that refuses at once would otherwise be asked again without pause.
        if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < MinReconnectMs) return;
        ConnectToChat();
    });
}

void TChatFrontEnd::ircClientError(TUser* user, const QByteArray& numeric,
                                   const QByteArray& error) {
    Guarded("ircClientError", [&] {
        if (user)
            Log(QStringLiteral("*** %1 %2 %3").arg(Text(user->Nick), Text(numeric), Text(error)));
        else
            Log(QStringLiteral("*** %1 %2").arg(Text(numeric), Text(error)));
    });
}

void TChatFrontEnd::ircClientJoined(TChannel* channel) {
    Guarded("ircClient", [&] {
        m_currentChannel = Text(channel->Name());
        // A channel joined by a typed /join gets its page like one joined by the button.
        if (!FindPage(m_currentChannel)) AddNewChannelTabSheet(m_currentChannel);
        AddLineToDisplay(m_currentChannel, "*** Joined channel " + m_currentChannel, EventPane,
                         TChatColour::Green);
    });
}

void TChatFrontEnd::ircClientParted(TChannel* channel) {
    // A typed /part closes the page like Leave; after Leave the page is already gone.
    Guarded("ircClientPart", [&] { RemovePageNamed(Text(channel->Name())); });
}

void TChatFrontEnd::ircClientJoin(TUser* user, TChannel* channel) {
    Guarded("ircClientJoin", [&] {
        const QString name = Text(channel->Name());
        const QString nick = Text(user->Nick);
        AddLineToDisplay(name, "*** " + nick + " has joined " + name, EventPane,
                         TChatColour::Green);
        if (TChatChannelPage* page = FindPage(name)) page->AddMember(nick);
    });
}

void TChatFrontEnd::ircClientMessage(TUser* user, TChannel* channel, const QByteArray& content) {
    Guarded("ircClientMessage", [&] {
        if (!user) return;
        if (!channel) {
            // A private message: the person's own page and history. The word filter is for
            // the noise of channels; a message meant for this user is shown whole.
            const QString nick = Text(user->Nick);
            if (nick.isEmpty()) return; // a server's notice, not a person
            AddPrivateLine(nick, nick, Text(content), false);
            return;
        }
        QString text = Text(content);
        if (!MessagePassedUglyWordFilter(text, m_uglyWords)) return;
        AddLineToDisplay(Text(channel->Name()),
                         QStringLiteral("<%1> %2").arg(Text(user->Nick), text), ConversationPane);
    });
}

void TChatFrontEnd::RemoveFromPage(const QString& channel, const QString& nick) {
    TChatChannelPage* page = FindPage(channel);
    if (!page) return;
    // Operators and voiced members are listed with their prefix.
    for (const QString& entry : {nick, "@" + nick, "+" + nick})
        page->RemoveMember(entry);
}

void TChatFrontEnd::ircClientPart(TUser* user, TChannel* channel, const QByteArray&) {
    Guarded("ircClientPart", [&] {
        const QString name = Text(channel->Name());
        const QString nick = Text(user->Nick);
        AddLineToDisplay(name, "*** " + nick + " has left " + name, EventPane, TChatColour::Blue);
        RemoveFromPage(name, nick);
    });
}

void TChatFrontEnd::ircClientKick(TUser*, TUser* victim, TChannel* channel) {
    // A kicked member is gone from the channel like one who left.
    Guarded("ircClientPart", [&] { RemoveFromPage(Text(channel->Name()), Text(victim->Nick)); });
}

void TChatFrontEnd::ircClientNickChange(TUser* user, const QByteArray& newNick) {
    // The member lists follow a nick change, prefix kept.
    Guarded("ircClientSystem", [&] {
        const QString oldNick = Text(user->Nick);
        const QString nick = Text(newNick);
        for (TChatChannelPage* page : m_pages) {
            for (const QString& prefix : {QString(), QStringLiteral("@"), QStringLiteral("+")}) {
                if (page->RemoveMember(prefix + oldNick)) page->AddMember(prefix + nick);
            }
        }
    });
}

void TChatFrontEnd::ircClientQuit(TUser* user) {
    Guarded("ircClientQuit", [&] {
        const QString nick = Text(user->Nick);
        for (TChatChannelPage* page : QList<TChatChannelPage*>(m_pages)) {
            for (const QString& entry : {nick, "@" + nick, "+" + nick}) {
                if (page->RemoveMember(entry))
                    AddLineToDisplay(page->Name, "*** " + entry + " has quit IRC", EventPane,
                                     TChatColour::Blue);
            }
        }
    });
}

void TChatFrontEnd::ircClientRaw(TUser*, const QByteArray& command, const QByteArray& content) {
    Guarded("ircClientRaw", [&] {
        if (command != "NOTICE" || !m_ui) return;
        const QByteArray lower = content.toLower();
        if (lower.contains("is now registered under account"))
            m_ui->ShowMessage("Registration of nick name succeeded");
        else if (lower.contains("is already registered"))
            m_ui->ShowMessage("Registration of nick name failed");
    });
}

void TChatFrontEnd::AddNames(const QString& content) {
    // The reply names its channel before the colon; the page of that name gets the members, or
    // the current one when there is no such page.
    QString channel = m_currentChannel;
    const qsizetype colon = content.indexOf(':');
    const QString head = colon < 0 ? QString() : content.left(colon).trimmed();
    if (!head.isEmpty() && FindPage(head)) channel = head;
    TChatChannelPage* page = FindPage(channel);
    if (!page) return;
    for (const QString& name : NamesOfReply(content))
        page->AddMember(name);
}

void TChatFrontEnd::ircClientSystem(TUser* user, const QByteArray& command,
                                    const QByteArray& content) {
    Guarded("ircClientSystem", [&] {
        if (command == "WELCOME") {
            m_attemptOpen = false;
            if (m_outageTold) {
                m_outageTold = false;
                AddLineToDisplay(m_homeChannel,
                                 "*** Connected to chat server (" + Text(m_chatServer) + ")",
                                 EventPane);
            }
            m_client->Join(m_homeChannel.toUtf8(), ChannelKey);
        }
        if (command == "NAMES") {
            // Servers word the end of the list with or without the slash.
            const QByteArray plain = content.toLower().replace("/", "");
            if (!plain.contains("end of names list")) AddNames(Text(content));
        }
        if (content.toLower().contains("discon") && !m_chatStopped) {
            ConnectToChat();
            return;
        }
        if (user)
            Log("Command " + Text(command) + "  " + Text(user->Nick) + ":- " + Text(content));
        else
            Log("*** " + Text(content));
    });
}
