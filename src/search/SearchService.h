#pragma once
// Searching: the Search button's fan-out of requests over the users online (UDP sender), the
// listener that answers other users' searches and takes in hits and messages, the web search
// engine readers, the results with their list, and the search page's stored choices.
#include "search/SearchResults.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class DirectoryService;
class THitRouter;
class TClientsReport;
class TIniFile;
class TLocalSongs;
class TOnlineUsers;
class TSearchRun;
class TUdpListenSocket;
class TWebSearch;
struct TWebSearchConfig;
class UserInterface;

// What the Search button starts from: the query box as typed and the four choice boxes' indexes
// (-1: no choice).
struct SearchInput {
    QString Query;
    int MinBitrateIndex = 0;
    int MinFrequencyIndex = 0;
    int MinSpeedIndex = 0;
    int MaxResultsIndex = 2;
};

// The search page's stored choices, section General_Options: MaxSearchResultsIndex,
// MaxSearchResults, MinBitrate, MinFrequency and MinSpeed (the filters as box indexes).
struct SearchSettings {
    int MaxSearchResultsIndex = 2;
    int MaxSearchResults = 100;
    int MinBitrateIndex = 0;
    int MinFrequencyIndex = 0;
    int MinSpeedIndex = 0;

    static SearchSettings Load(const TIniFile& ini);
    // The three filters (the tray's Exit writes them; the result count is written by a search).
    void SaveFilters(TIniFile& ini) const;
};

class SearchService : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultUdpPort = 3593;
    enum class SearchStart { Started, NeedLogin, QueryTooLong, Failed };

    // settings: the stored choices and the web engines' options. directory: whether and as whom
    // this client is logged in (a search needs it), and whom to refresh when a stranger searched.
    SearchService(TIniFile& settings, DirectoryService& directory, QObject* parent = nullptr);
    ~SearchService() override;

    // Reads the stored choices.
    void LoadSettings();
    // Who is told that the search port could not be opened; null for nobody.
    void SetUserInterface(UserInterface* ui) { m_ui = ui; }
    // The web engines' default host (the directory server's web server) and the Mp3Board base of
    // the start-up data file.
    void SetWebAddresses(const QString& defaultHost, const QString& mp3BoardBase);
    // The web engines' options as the settings stand (a web row's download uses its proxy).
    TWebSearchConfig WebConfig() const;

    // --- UDP -----------------------------------------------------------------------------------
    // The UDP port of listener and sender (fixed by the protocol; tests use another).
    void SetUdpPort(int port) { m_udpPort = port; }
    int UdpPort() const { return m_udpPort; }
    // The search port really listened on; 0 when it could not be opened (taken by another
    // program), so that nobody is told a port that hears nothing.
    int ListeningUdpPort() const { return m_udpListening ? m_udpPort : 0; }
    // Where hits of the wishes go instead of the results; set before OpenUdp.
    void SetHitRouter(THitRouter* router) { m_hitRouter = router; }
    // Creates the sender and the listener and listens on the port; without it the person is told
    // once and false.
    bool OpenUdp();
    // The UDP sender and listener, created by OpenUdp; null before.
    TClientsReport* UdpSender() const { return m_udpSend.get(); }
    TUdpListenSocket* UdpListener() const { return m_udpListen.get(); }
    // The song database that answers other users' searches and the users online that searches
    // go to; null for none. Set by their owner whenever they are replaced.
    void SetSearchSources(const TLocalSongs* songs, const TOnlineUsers* users);
    const TLocalSongs* SearchSongs() const { return m_searchSongs; }
    const TOnlineUsers* SearchUsers() const { return m_searchUsers; }

    // --- the Search button
    // ------------------------------------------------------------------------ Stores the choices
    // and starts the fan-out over the users online. NeedLogin: the login dialog opens instead (the
    // directory asks for it). QueryTooLong: the query has more bytes than a peer accepts; nothing
    // changed.
    SearchStart StartSearch(const SearchInput& input);
    // The Stop button: no further requests go out; hits under way are still added.
    void StopSearch();
    // The running search has not ended yet (see TSearchRun).
    bool Searching() const;
    // No further batch of a fan-out goes out (the program ends).
    void StopTimers();
    // The results of the running search and their rows; exists from construction on.
    TSearchResults& SearchResults() { return *m_searchResults; }
    // The running search: its Finished tells when it has ended and how many rows it found.
    TSearchRun& SearchRun() { return *m_searchRun; }
    // The web search engine readers; exist from construction on.
    TWebSearch& WebSearch() { return *m_webSearch; }
    // "Search the web too": the Search button also reads the web search engines (settings
    // Options SearchTheWeb).
    bool SearchTheWeb() const;
    void SetSearchTheWeb(bool on);
    // The Buy button: the shop's title search for the query, in the browser.
    void OpenShop(const QString& query);
    // The address the Buy button opens for the query (settings Options ShopHost).
    QString ShopUrl(const QString& query);

    // --- the stored choices ----------------------------------------------------------------------
    int MaxSearchResults() const { return m_choices.MaxSearchResults; }
    int MaxSearchResultsIndex() const { return m_choices.MaxSearchResultsIndex; }
    int MinBitrateIndex() const { return m_choices.MinBitrateIndex; }
    int MinFrequencyIndex() const { return m_choices.MinFrequencyIndex; }
    int MinSpeedIndex() const { return m_choices.MinSpeedIndex; }
    // No choice (-1) counts as the first entry.
    void SetFilterIndexes(int minBitrate, int minFrequency, int minSpeed);
    void SaveFilters() const;

signals:
    // A private message arrived: the sender's name as written and the text, both as sent.
    void MessageReceived(const QByteArray& sender, const QByteArray& text);

private:
    TIniFile* m_settings;
    DirectoryService& m_directory;
    UserInterface* m_ui = nullptr;
    THitRouter* m_hitRouter = nullptr;
    SearchSettings m_choices;
    QString m_webDefaultHost;
    QString m_mp3BoardBase;
    int m_udpPort = DefaultUdpPort;
    bool m_udpListening = false;
    const TLocalSongs* m_searchSongs = nullptr;
    const TOnlineUsers* m_searchUsers = nullptr;

    std::unique_ptr<TSearchResults> m_searchResults;
    std::unique_ptr<TWebSearch> m_webSearch;
    std::unique_ptr<TSearchRun> m_searchRun;
    std::unique_ptr<TClientsReport> m_udpSend;
    std::unique_ptr<TUdpListenSocket> m_udpListen;
};
