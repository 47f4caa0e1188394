#pragma once
// The chat front end: keeps one IRC connection to a randomly drawn server of the chosen network
// alive, joins the home channel after every login, and holds what the Chat tab shows: one page
// per channel with its event pane, conversation pane and sorted member list, the Join dialog's
// channel list and the hidden diagnostic log. Views show these and call the operations below;
// nothing here needs a widget.
#include "chat/Conversations.h"
#include "chat/IRCClient.h"

#include <QDateTime>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStringListModel>
#include <QTimer>

#include <functional>
#include <memory>

class TIniFile;
class THttpCli;
class UserInterface;

enum class TChatColour { Black, Green, Blue };

// 0xRRGGBB of a line colour: joins green (0,128,0), parts and quits blue (0,0,255).
quint32 ChatColourRgb(TChatColour colour);

// Tags of the two panes of a channel page.
enum TChatPane { EventPane = 1, ConversationPane = 2 };

struct TChatLine {
    QString Text;
    TChatColour Colour = TChatColour::Black;
    // When it was said, for lines of an earlier run shown on a conversation page; invalid: now.
    QDateTime Time;
};

// One page of the Chat tab.
class TChatChannelPage {
public:
    explicit TChatChannelPage(const QString& name) : Name(name) {}

    QString Name; // the page caption
    QList<TChatLine> Events;
    QList<TChatLine> Conversation;
    QStringListModel Members; // kept sorted without regard to case

    QList<TChatLine>& Pane(int tag) { return tag == EventPane ? Events : Conversation; }
    bool HasMember(const QString& nick) const;
    void AddMember(const QString& nick);    // sorted place; a name already listed is skipped
    bool RemoveMember(const QString& nick); // true when it was listed
};

// Host and port of one server-list line.
struct TChatServer {
    QByteArray Host;
    QByteArray Port;
    bool Valid() const { return !Host.isEmpty() && !Port.isEmpty(); }
};

class TChatFrontEnd : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxPaneLines = 200;
    static constexpr int RepeatWindow = 10;    // lines looked back for a repeat
    static constexpr int TimeOutTicks = 10;    // ticks outside Connected before a new server
    static constexpr int HiddenLogLines = 500; // the diagnostic log keeps this many lines
    // A closed connection is retried at once only when the attempt is at least this old;
    // otherwise the time-out ticks retry, so a refusing server is not hammered.
    static constexpr int MinReconnectMs = 2000;
    static const char* const HomeChannelName; // "#orlos"
    static const char* const ChannelKey;      // "quelmarv"

    // The client is the chat's own when none is given.
    explicit TChatFrontEnd(TIniFile& settings, std::unique_ptr<TIRCClient> client = nullptr,
                           QObject* parent = nullptr);
    ~TChatFrontEnd() override;

    // --- set up before StartChat -----------------------------------------------------------
    // Folder of servers.ini, channels.txt and uglywords.txt (default: the data folder).
    // The private conversations are kept in its folder conversations/.
    void SetProgramDir(const QString& dir);
    QString ProgramDir() const { return m_programDir; }
    // Address of the channel list on the maker's web server; empty: no download.
    void SetChannelListUrl(const QString& url) { m_channelListUrl = url; }
    void SetUserInterface(UserInterface* ui) { m_ui = ui; }
    void SetNickName(const QByteArray& nick) { m_nickName = nick; }
    // Source of random numbers in 0..bound-1 (tests make the draws predictable).
    void SetRandomSource(std::function<quint32(quint32)> random) { m_random = std::move(random); }

    // --- start-up and shutdown -------------------------------------------------------------
    // Fills UglyWords from uglywords.txt.
    void LoadUglyWords();
    // InitializeChatSettings, then ConnectToChat.
    void StartChat();
    void InitializeChatSettings();
    void ReadServerList();
    void ConnectToChat();
    // One tick of the 1000 ms time-out timer; idle until the chat has started.
    void CheckConnectionTimeOut();
    void StartTimer() { m_timeOutTimer.start(); }
    void StopTimer() { m_timeOutTimer.stop(); }
    void DownloadChatChannelList();
    // The program is ending: no more reconnections; a running connection is closed.
    void Stop();

    // --- what the user does on the Chat tab --------------------------------------------------
    // A line entered in the command box: "/msg nick text", "/query nick [text]", "/quit reason",
    // "/anything" as a raw line, other text said to the current channel or conversation. While no
    // server is connected nothing is sent and the page says so.
    void CommandEntered(const QString& text);
    // Text typed for one page, whichever page is current: said in that channel or
    // conversation; a "/command" is handled like one in the command box. False when there is
    // no such page (the text goes nowhere).
    bool SayTo(const QString& caption, const QString& text);
    // The Join dialog's OK with this entry: lower case, "#" put in front when missing.
    void JoinChannel(const QString& entry);
    // Leave: parts the channel and removes its page at once; a conversation's page just closes.
    void LeaveChannel(const QString& caption);
    // Opens (and shows, when activate) the page of a private conversation with nick, filled
    // with the end of its history.
    void OpenConversation(const QString& nick, bool activate);
    // Peers' private messages get a page of their own, like an IRC query (the window turns this
    // on; the console prints them as messages already).
    void SetPeerPages(bool on) { m_peerPages = on; }
    // Sends a peer's private message; returns why it was not sent, empty when it was. Typed on a
    // conversation whose last line came or went as a peer message, the answer goes this way.
    void SetPeerSender(std::function<QString(const QString& nick, const QString& text)> sender) {
        m_peerSender = std::move(sender);
    }
    // True when what is typed to nick goes as a peer message rather than by IRC.
    bool IsPeerConversation(const QString& nick);
    // The user selected this page.
    void SetCurrentChannel(const QString& caption) { m_currentChannel = caption; }

    // --- pages -----------------------------------------------------------------------------
    // Adds the page (when not there yet) and makes it the active one.
    void AddNewChannelTabSheet(const QString& channel);
    // Adds a line to a pane with the repeat check and the line cap; nothing when there is no
    // such page.
    void AddLineToDisplay(const QString& channel, const QString& line, int tag,
                          TChatColour colour = TChatColour::Black);
    TChatChannelPage* FindPage(const QString& caption) const; // exact caption
    QStringListModel* FindListBox(const QString& channel) const;
    const QList<TChatLine>* FindRichEdit(const QString& channel, int tag) const;
    QStringList PageNames() const;

    // --- state -----------------------------------------------------------------------------
    TIRCClient& Client() { return *m_client; }
    // Every private conversation, the peers' messages included.
    TConversations& Conversations() { return m_conversations; }
    QString CurrentChannel() const { return m_currentChannel; }
    QString HomeChannel() const { return m_homeChannel; }
    bool ChatStopped() const { return m_chatStopped; }
    bool Started() const { return m_started; }
    int ChatTimeOutCount() const { return m_chatTimeOutCount; }
    const QList<QByteArray>& ServerList() const { return m_serverList; }
    const QStringList& UglyWords() const { return m_uglyWords; }
    // The Join dialog's list.
    const QStringList& ChannelList() const { return m_channelList; }
    const QStringList& HiddenLog() const { return m_hiddenLog; }
    QByteArray ChatServer() const { return m_chatServer; }
    QByteArray ChatPort() const { return m_chatPort; }
    // No server could be reached since the last login and the page has said so.
    bool OutageTold() const { return m_outageTold; }

    // --- the rules, usable on their own ------------------------------------------------------
    // Server-list lines that name the network ("efnet", any case), in file order.
    static QList<QByteArray> SelectServerLines(const QByteArray& fileText);
    // Host and port of one line: a title and keyword ended by colons (one colon when the title
    // holds "Random", two otherwise), the host, a colon and the port (possibly a range).
    static TChatServer ParseServerLine(const QByteArray& line);
    // False when the message is to be dropped; a message in capitals only is lowered.
    static bool MessagePassedUglyWordFilter(QString& message, const QStringList& uglyWords);
    // Four equal characters in a row.
    static bool FindDuplicateCars(const QString& message);
    // Cut into pieces of n characters, every whole piece equals the first.
    static bool StringCycled(const QString& message, int n);
    static bool IsCycled(const QString& message);
    // False when the pane holds at least RepeatWindow lines and one of the last of them equals
    // line: the line is then not shown again.
    static bool CheckLast10Lines(const QList<TChatLine>& lines, const QString& line);
    // The names of a names reply's content (text after the first colon, blank-separated).
    static QStringList NamesOfReply(const QString& content);
    // A page caption that names a channel ("#", "&", "+" or "!" first), not a person.
    static bool IsChannelName(const QString& caption);

signals:
    void PageAdded(const QString& channel);
    void PageActivated(const QString& channel);
    void PageRemoved(const QString& channel);
    // A line was appended to a pane after removedFromTop lines were taken off its top.
    void LineAdded(const QString& channel, int tag, const QString& text, TChatColour colour,
                   int removedFromTop);
    void ChannelListChanged();
    void HiddenLogLine(const QString& line);

private:
    void BindClient();
    void Log(const QString& line);
    // The running connection attempt ended without a login.
    void AttemptFailed();
    // A line about the chat itself: the event pane of the current channel's page, else of the
    // home channel's.
    void AddStatusLine(const QString& line);
    void LoadChannelList();
    void GetRandomServer();
    void ChannelListDone(THttpCli* http, int error);
    bool SaveChannelList(const QStringList& names);
    void AddNames(const QString& content);
    void RemoveFromAllPages(const QString& nick, const QString& message);
    void RemoveFromPage(const QString& channel, const QString& nick);
    quint32 Random(quint32 bound) const;
    QString FilePath(const QString& name) const;

    // Client events.
    void ircClientConnect();
    void ircClientDisconnect();
    void ircClientError(TUser* user, const QByteArray& numeric, const QByteArray& error);
    void ircClientJoined(TChannel* channel);
    void ircClientParted(TChannel* channel);
    // A line said in a private conversation, shown on its page and kept in its history.
    // A peer message sent or received: shown on the person's page.
    void ShowPeerLine(const QString& nick, const TConversationLine& line);
    QString OwnNick() const;
    QString PeerOwnNick() const;
    void AddPrivateLine(const QString& nick, const QString& speaker, const QString& text,
                        bool outgoing);
    void RemovePageNamed(const QString& caption);
    void ircClientJoin(TUser* user, TChannel* channel);
    void ircClientMessage(TUser* user, TChannel* channel, const QByteArray& content);
    void ircClientPart(TUser* user, TChannel* channel, const QByteArray& reason);
    void ircClientKick(TUser* user, TUser* victim, TChannel* channel);
    void ircClientNickChange(TUser* user, const QByteArray& newNick);
    void ircClientQuit(TUser* user);
    void ircClientRaw(TUser* user, const QByteArray& command, const QByteArray& content);
    void ircClientSystem(TUser* user, const QByteArray& command, const QByteArray& content);

    QTimer m_timeOutTimer;
    TIniFile* m_settings;
    std::unique_ptr<TIRCClient> m_client;
    QString m_programDir;
    QString m_channelListUrl;
    UserInterface* m_ui = nullptr;
    QByteArray m_nickName;
    std::function<quint32(quint32)> m_random;

    QList<TChatChannelPage*> m_pages;
    QString m_homeChannel;
    QString m_currentChannel;
    int m_chatTimeOutCount = 0;
    QList<QByteArray> m_serverList;
    QStringList m_uglyWords;
    QStringList m_channelList;
    QStringList m_hiddenLog;
    QByteArray m_chatServer;
    QByteArray m_chatPort;
    bool m_chatStopped = false;
    bool m_started = false;
    // An attempt is under way that has not logged in yet.
    bool m_attemptOpen = false;
    bool m_outageTold = false;
    QElapsedTimer m_lastAttempt;
    QPointer<THttpCli> m_channelDownload;
    TConversations m_conversations;
    bool m_peerPages = false;
    std::function<QString(const QString&, const QString&)> m_peerSender;
};
