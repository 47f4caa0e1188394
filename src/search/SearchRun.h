#pragma once
// One search from the Search button to its end. It is over when the peer fan-out has asked
// everyone (and given the last batch its time to answer) or the result list is full, and the web
// readers have nothing left to fetch or check; or when the person stops it. Hits that come later
// are still added to the list.
#include <QObject>
#include <QPointer>

class TClientsReport;
class TSearchResults;
class TWebSearch;

class TSearchRun : public QObject {
    Q_OBJECT
public:
    explicit TSearchRun(TSearchResults& results, QObject* parent = nullptr);

    // The parts of a search. The sender arrives later than the rest (with the UDP socket).
    void SetSender(TClientsReport* sender);
    void SetWebSearch(TWebSearch* web);

    // A new search replaces the running one (which gets no Finished): call it before the parts
    // start. The end is looked for once control is back in the event loop, so a search whose
    // parts had nothing to do still ends after its start has been shown.
    void Begin();
    // Stop: the search ends now.
    void Stop();
    bool Running() const { return m_running; }

signals:
    // Once per search; found counts the rows of the result list at that moment.
    void Finished(int found);

private:
    void CheckLater();
    void Check();
    bool PartsIdle() const;

    TSearchResults& m_results;
    QPointer<TClientsReport> m_sender;
    QPointer<TWebSearch> m_web;
    bool m_running = false;
    bool m_checkQueued = false;
};
