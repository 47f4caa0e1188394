#include "search/SearchRun.h"

#include "search/ClientsReport.h"
#include "search/SearchResults.h"
#include "search/WebSearch.h"

#include <QMetaObject>

TSearchRun::TSearchRun(TSearchResults& results, QObject* parent)
    : QObject(parent), m_results(results) {}

void TSearchRun::SetSender(TClientsReport* sender) {
    if (m_sender) disconnect(m_sender, nullptr, this, nullptr);
    m_sender = sender;
    if (sender) connect(sender, &TClientsReport::FanOutFinished, this, &TSearchRun::CheckLater);
}

void TSearchRun::SetWebSearch(TWebSearch* web) {
    if (m_web) disconnect(m_web, nullptr, this, nullptr);
    m_web = web;
    if (web) connect(web, &TWebSearch::Finished, this, &TSearchRun::CheckLater);
}

void TSearchRun::Begin() {
    m_running = true;
    CheckLater();
}

void TSearchRun::Stop() {
    if (!m_running) return;
    m_running = false;
    emit Finished(m_results.ListView().Count());
}

void TSearchRun::CheckLater() {
    // A part may report its end while the next search is being started (the web readers do when
    // they are restarted): the state is judged afterwards, not at the signal.
    if (m_checkQueued) return;
    m_checkQueued = true;
    QMetaObject::invokeMethod(this, &TSearchRun::Check, Qt::QueuedConnection);
}

void TSearchRun::Check() {
    m_checkQueued = false;
    if (!m_running || !PartsIdle()) return;
    m_running = false;
    emit Finished(m_results.ListView().Count());
}

bool TSearchRun::PartsIdle() const {
    return (!m_sender || m_sender->FanOutEnded()) && (!m_web || !m_web->Running());
}
