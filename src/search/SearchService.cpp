/*
 * Links the search page's stored choices in the settings file to the parts of a search. The
 * constructor builds the results, the web readers and the run that watches them; OpenUdp later
 * builds the UDP sender and listener, wires them to the results, the run and the directory, and
 * hands the listener the sources stored so far. StartSearch checks the login and the query size,
 * stores the result count, begins the run, clears the results, then starts the web readers (when
 * switched on) and the peer fan-out. SetSearchSources may come before or after OpenUdp, because it
 * keeps the sources and passes them on once the listener exists.
 */
#include "search/SearchService.h"

#include "base/DataFolder.h"
#include "base/ErrorLog.h"
#include "base/IniFile.h"
#include "base/Launcher.h"
#include "base/UserInterface.h"
#include "directory/DirectoryService.h"
#include "search/ClientsReport.h"
#include "search/Datagram.h"
#include "search/SearchRun.h"
#include "search/UdpListen.h"
#include "search/WebSearch.h"

namespace {

// Options holds the web switch, the batch interval and the engines' options; General_Options holds
// the choices that SearchSettings reads and writes.
const char* const kOptions = "Options";
const char* const kGeneralOptions = "General_Options";

} // namespace

SearchSettings SearchSettings::Load(const TIniFile& s) {
    SearchSettings c;
    // These defaults equal SearchSettings' member defaults, so a missing key leaves the same value
    // as a fresh struct.
    c.MaxSearchResultsIndex = s.ReadInteger(kGeneralOptions, "MaxSearchResultsIndex", 2);
    c.MaxSearchResults = s.ReadInteger(kGeneralOptions, "MaxSearchResults", 100);
    c.MinBitrateIndex = s.ReadInteger(kGeneralOptions, "MinBitrate", 0);
    c.MinFrequencyIndex = s.ReadInteger(kGeneralOptions, "MinFrequency", 0);
    c.MinSpeedIndex = s.ReadInteger(kGeneralOptions, "MinSpeed", 0);
    return c;
}

// Only the three filters are written here; the result count index is written by StartSearch.
void SearchSettings::SaveFilters(TIniFile& s) const {
    s.WriteInteger(kGeneralOptions, "MinBitrate", MinBitrateIndex);
    s.WriteInteger(kGeneralOptions, "MinFrequency", MinFrequencyIndex);
    s.WriteInteger(kGeneralOptions, "MinSpeed", MinSpeedIndex);
}

SearchService::SearchService(TIniFile& settings, DirectoryService& directory, QObject* parent)
    : QObject(parent), m_settings(&settings), m_directory(directory),
      m_searchResults(std::make_unique<TSearchResults>()) {
    // m_searchResults is declared before the web readers and the run, which are given it, so they
    // are destroyed before it.
    m_webSearch = std::make_unique<TWebSearch>(m_searchResults.get(), DataFolder::TempPath());
    m_searchRun = std::make_unique<TSearchRun>(*m_searchResults);
    m_searchRun->SetWebSearch(m_webSearch.get());
    // At first searches go to the directory's users online, and there are no local songs until
    // their owner sets them.
    SetSearchSources(nullptr, &directory.OnlineUsers());
}

SearchService::~SearchService() = default;

void SearchService::LoadSettings() {
    m_choices = SearchSettings::Load(*m_settings);
    m_searchResults->SetMaxSearchResults(m_choices.MaxSearchResults);
}

void SearchService::SetWebAddresses(const QString& defaultHost, const QString& mp3BoardBase) {
    m_webDefaultHost = defaultHost;
    m_mp3BoardBase = mp3BoardBase;
}

TWebSearchConfig SearchService::WebConfig() const {
    return TWebSearchConfig::Read(*m_settings, m_webDefaultHost, m_mp3BoardBase);
}

// ---------------------------------------------------------------------------------------------
// UDP

bool SearchService::OpenUdp() {
    // One port number serves both the sender and the listener.
    const QString port = QString::number(m_udpPort);
    m_udpSend = std::make_unique<TClientsReport>(port);
    m_udpSend->SetResults(m_searchResults.get());
    // Tests and small private networks shorten the pause between two batches of the fan-out.
    m_udpSend->SetBatchInterval(
        qMax(1, m_settings->ReadInteger(kOptions, "SearchBatchInterval",
                                        TClientsReport::DefaultBatchIntervalMs)));
    // The run now also waits for the fan-out's end; before this call it watches only the web
    // readers.
    m_searchRun->SetSender(m_udpSend.get());
    m_udpListen = std::make_unique<TUdpListenSocket>(m_udpSend.get(), m_searchResults.get());
    // The listener is created after its sources may already have been set, so it is given the
    // stored router, songs and users.
    m_udpListen->SetHitRouter(m_hitRouter);
    m_udpListen->SetLocalSongs(m_searchSongs);
    m_udpListen->SetOnlineUsers(m_searchUsers);
    connect(m_udpListen.get(), &TUdpListenSocket::MessageReceived, this,
            &SearchService::MessageReceived);
    // Someone the directory has not told of yet searched us: the keep-alive goes out early.
    connect(m_udpListen.get(), &TUdpListenSocket::NewSearcherWaiting, &m_directory,
            &DirectoryService::RefreshEarly);
    // On failure m_udpListening stays false, so ListeningUdpPort reports 0.
    m_udpListening = m_udpListen->Create(port);
    // Without the search port the client hears no searches and no messages: say so once.
    if (!m_udpListening && m_ui)
        m_ui->ShowMessage(QStringLiteral("The search port %1 could not be opened (%2). Other users "
                                         "cannot search your songs or send you messages until "
                                         "Quaver is started again with the port free.")
                              .arg(port, m_udpListen->CreateError()));
    return m_udpListening;
}

void SearchService::SetSearchSources(const TLocalSongs* songs, const TOnlineUsers* users) {
    m_searchSongs = songs;
    m_searchUsers = users;
    m_searchResults->SetOnlineUsers(users);
    if (m_udpListen) {
        m_udpListen->SetLocalSongs(songs);
        m_udpListen->SetOnlineUsers(users);
    }
}

// ---------------------------------------------------------------------------------------------
// The Search button

SearchService::SearchStart SearchService::StartSearch(const SearchInput& in) {
    // This runs before the login check, so even a refused start makes the next column click sort
    // ascending.
    m_searchResults->ListView().SetTag(-1);
    if (!m_directory.HasLogin()) {
        m_directory.RequestLogin();
        return SearchStart::NeedLogin;
    }
    const QByteArray query = in.Query.toUtf8();
    // This returns before any choice is stored or any result cleared.
    if (query.size() > Datagram::MaxQueryBytes) return SearchStart::QueryTooLong;
    // The result stays Failed unless the web readers or the fan-out report that they are under
    // way.
    SearchStart outcome = SearchStart::Failed;
    Guarded("Button_SearchClick", [&] {
        // No choice (-1) counts as index 0, so the count becomes MaxResults(0).
        const int maxIndex = in.MaxResultsIndex < 0 ? 0 : in.MaxResultsIndex;
        m_choices.MaxSearchResultsIndex = maxIndex;
        m_settings->WriteInteger(kGeneralOptions, "MaxSearchResultsIndex", maxIndex);
        m_choices.MaxSearchResults = SearchChoices::MaxResults(maxIndex);
        m_searchResults->SetMaxSearchResults(m_choices.MaxSearchResults);
        SetFilterIndexes(in.MinBitrateIndex, in.MinFrequencyIndex, in.MinSpeedIndex);
        const int minBitrate = SearchChoices::MinBitrate(m_choices.MinBitrateIndex);
        const int minKHz = SearchChoices::MinFrequencyKHz(m_choices.MinFrequencyIndex);
        // Begin comes before the parts start, as TSearchRun requires; its end check is queued, so
        // it sees the parts already running.
        m_searchRun->Begin();
        m_searchResults->Clear();
        if (SearchTheWeb()) {
            m_webSearch->SetTempFolder(DataFolder::TempPath());
            m_webSearch->SetConfig(WebConfig());
            m_webSearch->SetFilters(minBitrate, minKHz);
            m_webSearch->Start(query);
            // The web readers may not be running when they have nothing to fetch; then only the
            // fan-out can make this Started.
            if (m_webSearch->Running()) outcome = SearchStart::Started;
        } else {
            m_webSearch->Stop();
        }
        // Before OpenUdp there is no sender, so only a web search can start.
        if (!m_udpSend) return;
        m_udpSend->SetOwnName(m_directory.NickName().toUtf8());
        const QList<TOnlineUserPtr> users =
            m_searchUsers ? m_searchUsers->Users() : QList<TOnlineUserPtr>();
        if (m_udpSend->SearchClients(users, query, minKHz, minBitrate, m_choices.MinSpeedIndex))
            outcome = SearchStart::Started;
    });
    return outcome;
}

// The parts are stopped first, then the run ends and emits Finished with the rows counted at that
// moment.
void SearchService::StopSearch() {
    if (m_udpSend) m_udpSend->StopSearch();
    m_webSearch->Stop();
    m_searchRun->Stop();
}

bool SearchService::Searching() const {
    return m_searchRun->Running();
}

// Only the fan-out's batches are stopped; the run and the web readers are left as they are.
void SearchService::StopTimers() {
    if (m_udpSend) m_udpSend->StopSearch();
}

bool SearchService::SearchTheWeb() const {
    return m_settings->ReadBool(kOptions, "SearchTheWeb", false);
}

void SearchService::SetSearchTheWeb(bool on) {
    m_settings->WriteBool(kOptions, "SearchTheWeb", on);
}

void SearchService::OpenShop(const QString& query) {
    Guarded("Button3Click", [&] { ::CallBrowser(ShopUrl(query)); });
}

QString SearchService::ShopUrl(const QString& query) {
    // The config is read again on each call, so a changed shop setting takes effect without a
    // restart.
    m_webSearch->SetConfig(WebConfig());
    return m_webSearch->ShopUrl(query.toUtf8());
}

// ---------------------------------------------------------------------------------------------
// The stored choices

void SearchService::SetFilterIndexes(int minBitrate, int minFrequency, int minSpeed) {
    // -1 (no choice) and any other negative index become 0, the first entry.
    m_choices.MinBitrateIndex = qMax(0, minBitrate);
    m_choices.MinFrequencyIndex = qMax(0, minFrequency);
    m_choices.MinSpeedIndex = qMax(0, minSpeed);
}

void SearchService::SaveFilters() const {
    m_choices.SaveFilters(*m_settings);
}
