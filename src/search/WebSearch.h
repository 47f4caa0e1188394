#pragma once
// The readers of the three MP3 web search engines (Mp3Bot, AudioFind, Mp3Board): result pages are
// fetched over HTTP, song links are scraped from their HTML and each link is checked by fetching
// its first bytes (MPEG header and announced size). Links that pass the quality filters become
// rows of the search result list with "The Web" as user.
#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QTimer;
class THttpCli;
class TIniFile;
class TSearchResults;

// What the scrapers found on one page: song links to check and result pages to fetch next.
struct TScrapedPage {
    struct Link {
        QByteArray Url;
        QByteArray Name;
    };
    QList<Link> Links;
    QByteArrayList NextPages;
};

// The scrapers, page lines in, links out. hasCaption tells whether a result row already shows a
// name (Mp3Bot skips those); ownHost is the AudioFind engine's host name in lower case.
namespace WebScrapers {
TScrapedPage Mp3Bot(const QByteArrayList& lines, const QByteArray& pagesBase,
                    const std::function<bool(const QByteArray&)>& hasCaption);
TScrapedPage AudioFind(const QByteArrayList& lines, const QByteArray& ownHost);
TScrapedPage Mp3Board(const QByteArrayList& lines, const QByteArray& pagesBase);
// The text between the last two "/" of a link ("dir" for http://host/dir/song.mp3).
QByteArray SourceOfLink(const QByteArray& link);
} // namespace WebScrapers

// Addresses and filters, from the settings section "Options".
struct TWebSearchConfig {
    // Engine hosts ("http://host[:port]"), without a final "/".
    QString Mp3BotHost, AudioFindHost, ShopHost;
    // The Mp3Board result pages' base address; the next-page parameter is appended to it.
    QString Mp3BoardBase;
    // First-page requests: "%1" stands for the query, cleaned up for a URL.
    QString Mp3BotFirstPage, AudioFindFirstPage, Mp3BoardFirstPage;
    QString ProxyServer, ProxyPort, ProxyName, ProxyPass; // empty server = no proxy
    int CheckLinkTimeOut = 60000;                         // ms
    int MinSizeToAdd = 30;                                // kilobytes
    bool NeedStereo = true;
    int MinBitrate = 128;  // kbit/s, the row image's "good" limit
    int MinFrequency = 44; // kHz, the row image's "good" limit

    // The settings as stored; hosts not stored default to defaultHost (the directory server),
    // the Mp3Board base to mp3BoardBase when given (the start-up data's line 6).
    static TWebSearchConfig Read(const TIniFile& settings, const QString& defaultHost,
                                 const QString& mp3BoardBase);
    // Sends a request through the proxy of these settings (none when no server is set).
    void ApplyProxy(THttpCli& http) const;
};

class TWebSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxPagesPerEngine = 20;
    static constexpr int MaxRunningChecks = 8;
    static constexpr qint64 MaxBodySize = 1024 * 1024;
    enum Engine { Mp3BotEngine = 1, AudioFindEngine = 2, Mp3BoardEngine = 3 };

    // Rows go to results' list view. tempFolder holds the link checks' temporary files.
    TWebSearch(TSearchResults* results, const QString& tempFolder, QObject* parent = nullptr);
    ~TWebSearch() override;

    void SetTempFolder(const QString& folder);
    void SetConfig(const TWebSearchConfig& config) { m_config = config; }
    const TWebSearchConfig& Config() const { return m_config; }
    // The search page's filters for this search: kbit/s and kHz a row needs at least.
    void SetFilters(int minBitrate, int minFrequencyKHz) {
        m_filterBitrate = minBitrate;
        m_filterKHz = minFrequencyKHz;
    }
    // Source of random numbers in 0..bound-1 for the temporary file names.
    void SetRandomSource(std::function<quint32(quint32)> random) { m_random = std::move(random); }

    // Stops what runs and starts the three first-page requests for the query.
    void Start(const QByteArray& query);
    // Drops every engine request and link check, queued ones too; no row follows.
    void Stop();
    bool Running() const;

    // The shop's title search for the query (the Buy button).
    QString ShopUrl(const QByteArray& query) const;

    // One engine page request; false when the engine's page limit is reached, the page was
    // already fetched in this search, or the address is not http/https.
    bool SearchEngine(Engine engine, const QByteArray& url);
    // One link check (queued while MaxRunningChecks run); non-http(s) links are dropped.
    void CheckLink(const QByteArray& link, const QByteArray& name);
    // Appends one web row; with a link (http/https) the row can be downloaded.
    void AddHTTPToListView(const QByteArray& name, qint64 size, int bitrate, int frequency,
                           bool isStereo, const QByteArray& source,
                           const QByteArray& link = QByteArray());

    int EngineRequestCount() const { return int(m_engineRequests.size()); }
    int RunningCheckCount() const { return int(m_checks.size()); }
    int QueuedCheckCount() const { return int(m_queued.size()); }
    int PagesRequested(Engine engine) const { return m_pageCount[engine]; }
    // The most link checks that ran at once in this search.
    int PeakRunningChecks() const { return m_peakChecks; }

signals:
    // Nothing runs or waits any more.
    void Finished();

private:
    struct Check {
        THttpCli* Http = nullptr;
        QFile* File = nullptr;
        QTimer* Timer = nullptr;
        QByteArray Link, Name;
        qint64 Size = 0; // announced content length, 0 until a header gives it
    };

    THttpCli* CreateHttpCli(const QByteArray& url);
    void HttpCliItemRequestDone(THttpCli* sender, int error);
    void StartCheck(const QByteArray& link, const QByteArray& name);
    void CheckLinkHeaderData(THttpCli* sender);
    void CheckLinkItemRequestDone(THttpCli* sender);
    void Scrape(int engine, const QByteArrayList& lines);
    void DropCheck(int index);
    void StartQueued();
    void FinishedIfIdle();
    int IndexOfCheck(const THttpCli* http) const;

    TSearchResults* m_results;
    QString m_tempFolder;
    TWebSearchConfig m_config;
    int m_filterBitrate = 0;
    int m_filterKHz = 0;
    std::function<quint32(quint32)> m_random;

    QList<THttpCli*> m_engineRequests;
    QList<Check> m_checks;
    QList<TScrapedPage::Link> m_queued;
    int m_pageCount[4] = {};
    QSet<QByteArray> m_pagesSeen;
    int m_peakChecks = 0;
};
