#include "transfer/WebDownload.h"

#include "base/ErrorLog.h"
#include "base/TextCodec.h"
#include "net/HttpCli.h"
#include "transfer/TcpServer.h"
#include "transfer/TransferListModel.h"
#include "transfer/TransferTrace.h"

#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace {

constexpr int StatusWhole = 200;
constexpr int StatusPart = 206;
constexpr int StatusRangeNotSatisfiable = 416;

// "bytes 100-999/1000" -> first 100, total 1000; false for anything else (an unknown total too).
bool ParseContentRange(const QByteArray& value, qint64& first, qint64& total) {
    const QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes ")) return false;
    const QByteArray rangeText = v.mid(6).trimmed();
    const qsizetype dash = rangeText.indexOf('-');
    const qsizetype slash = rangeText.indexOf('/');
    if (dash <= 0 || slash <= dash) return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    first = rangeText.left(dash).toLongLong(&ok1);
    const qint64 last = rangeText.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
    total = rangeText.mid(slash + 1).toLongLong(&ok3);
    // Only the rest of the song up to its end is what was asked for.
    return ok1 && ok2 && ok3 && first >= 0 && last >= first && last + 1 == total;
}

} // namespace

TWebDownload::TWebDownload(TDownloads& owner, const TDownloadSource& source,
                           const QString& localFile)
    : TTcpDownload(owner, source, localFile, PartFileOf(localFile)), m_url(source.Url) {
    m_listedSize = m_size;
    const QUrl url(DecodeFileText(m_url));
    // The server stands where a peer would: in the stall question and in the queue, where a
    // name with "://" never meets a peer's address. Only the global limit applies to it.
    m_nick = url.host();
    m_peerAddr = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                              QUrl::RemoveFragment)
                     .toString();
    MaxPerPeer = std::numeric_limits<qint64>::max();
    if (Opened()) Rows()->SetCell(m_listItem, ColSpeed, QString());
}

TWebDownload::~TWebDownload() {
    CloseTransfer();
    delete m_http;
}

void TWebDownload::StartTransfer() {
    try {
        if (!m_http) m_http = new THttpCli(this);
        // A client used before keeps no handler of its earlier transfer.
        m_http->disconnect(this);
        connect(m_http, &THttpCli::OnHeaderData, this,
                [this](THttpCli* http) { HeaderData(http); });
        connect(
            m_http, &THttpCli::OnDocData, this,
            [this](THttpCli* http, const char* data, int length) { DocData(http, data, length); });
        connect(m_http, &THttpCli::OnRequestDone, this,
                [this](THttpCli*, THttpCli::THttpRequest, int error) { RequestDone(error); });
        m_http->SetURL(DecodeFileText(m_url));
        PrepareRequest(*m_http);
        m_http->SetMaxRedirects(MaxRedirects);
        // The body is written here, not by the client: what is written depends on the answer.
        m_http->SetRcvdStream(nullptr);
        m_offset = Opened() ? FileStream->size() : 0;
        LocalLength = m_offset;
        m_announced = m_rangeStart = m_rangeTotal = -1;
        m_answerTaken = HeaderRead = Accepted = false;
        m_http->SetRangeFrom(m_offset);
        m_http->GetASync();
    } catch (...) {
        LogError("WebDownload/Start");
        QTimer::singleShot(0, this, &TWebDownload::Failed);
    }
}

void TWebDownload::CloseTransfer() {
    if (!m_http) return;
    m_http->disconnect(this);
    m_http->Abort();
}

void TWebDownload::HeaderData(THttpCli* http) {
    // Header lines of redirects and of error answers say nothing about the song.
    const int status = http->StatusCode();
    if (status != StatusWhole && status != StatusPart) return;
    const QByteArray line = http->LastResponse();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        m_announced = ok && length >= 0 ? length : -1;
    } else if (name == "content-range") {
        if (!ParseContentRange(value, m_rangeStart, m_rangeTotal)) m_rangeStart = m_rangeTotal = -1;
    }
}

bool TWebDownload::TakeAnswer(const THttpCli* http) {
    qint64 total = -1;
    if (http->StatusCode() == StatusPart) {
        // The rest of the song from exactly where the partial file ends, or nothing.
        if (m_offset <= 0 || m_rangeStart != m_offset || m_rangeTotal <= m_offset) return false;
        total = m_rangeTotal;
    } else if (http->StatusCode() == StatusWhole) {
        // Without a length in the answer the one the link check was told stands in for it.
        total = m_announced >= 0 ? m_announced : m_listedSize;
        if (total <= 0) return false;
        // The whole song comes again: a partial file starts over.
        if (FileStream->size() > 0 && !FileStream->resize(0)) return false;
        LocalLength = 0;
    } else {
        return false;
    }
    m_total = total;
    FileSize = total;
    m_answerTaken = HeaderRead = Accepted = true;
    if (m_size != total) {
        m_size = total;
        Rows()->SetCell(m_listItem, ColSize, QString::number(total));
    }
    return true;
}

void TWebDownload::DocData(THttpCli* http, const char* data, int length) {
    if (Complete || IsAborted || !Opened()) return;
    if (!m_answerTaken && !TakeAnswer(http)) {
        TransferTrace("Refused by " + m_peerAddr + ": " + QString::number(http->StatusCode()));
        CloseTransfer();
        QTimer::singleShot(0, this, &TWebDownload::Failed);
        return;
    }
    // Bytes past the announced length are no part of the song.
    const qint64 take = qBound(qint64(0), qint64(length), m_total - LocalLength);
    if (take > 0) {
        if (FileStream->write(data, take) != take) {
            LogError("WebDownload/Write");
            CloseTransfer();
            QTimer::singleShot(0, this, &TWebDownload::Failed);
            return;
        }
        LocalLength += take;
        Received(take);
    }
    if (LocalLength >= m_total) Finish();
}

void TWebDownload::RequestDone(int error) {
    if (Complete || IsAborted) return;
    if (m_answerTaken && LocalLength >= m_total) return Finish();
    TransferTrace("Web download of " + m_localFile + " ended (" + QString::number(error) + ")");
    if (error == StatusRangeNotSatisfiable && m_offset > 0 && !m_retried) {
        // The partial file is no beginning of this song (or already all of it): start over once.
        m_retried = true;
        QTimer::singleShot(0, this, [this] {
            if (IsAborted || Complete || !Running()) return;
            if (!Opened() || !FileStream->resize(0)) return Failed();
            StartTransfer();
        });
        return;
    }
    // Out of the client's own event: the stall question may open a dialog.
    QTimer::singleShot(0, this, &TWebDownload::Failed);
}

void TWebDownload::Finish() {
    if (Complete) return;
    Complete = true;
    FileStream->close();
    CloseTransfer();
    Completed();
}

void TWebDownload::Failed() {
    if (IsAborted || Complete || !Running()) return;
    // Like a peer that stops sending: what arrived is kept and continued by a later try; with
    // nothing on disk (refused, not found) there is nothing to try again.
    if (CurrentLength() > 0)
        Lost("The server closed the connection at " + PercentText(CurrentLength(), m_size));
    else
        Abort();
}
