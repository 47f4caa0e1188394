#pragma once
// The song behind a web row's link, fetched over HTTP and shown and commanded like a peer's
// download (same row, states, queue, abort and stall question). The bytes go to a partial file
// beside the chosen one, which takes the chosen name only once the whole announced length has
// arrived; nothing the server sends chooses a path. A partial file left by an earlier attempt
// ("resume later", a stall, quitting) is continued with a range request when the same song is
// downloaded to the same file again.
#include "transfer/DownloadTarget.h"
#include "transfer/Downloads.h"

class THttpCli;

class TWebDownload : public TTcpDownload {
    Q_OBJECT
public:
    // Redirects followed to reach the song.
    static constexpr int MaxRedirects = 3;

    TWebDownload(TDownloads& owner, const TDownloadSource& source, const QString& localFile);
    ~TWebDownload() override;

    // The partial file of a local file.
    static QString PartFileOf(const QString& localFile) {
        return DownloadTarget::PartFileOf(localFile);
    }

    // The song's link.
    const QByteArray& Url() const { return m_url; }

protected:
    void StartTransfer() override;
    void CloseTransfer() override;

private:
    void HeaderData(THttpCli* http);
    void DocData(THttpCli* http, const char* data, int length);
    void RequestDone(int error);
    // The answer is taken on its first body bytes; false when it is not the song asked for.
    bool TakeAnswer(const THttpCli* http);
    void Finish();
    // The transfer ended without the whole song.
    void Failed();

    QByteArray m_url;
    THttpCli* m_http = nullptr;
    qint64 m_listedSize = 0; // the size the web row announced
    qint64 m_offset = 0;     // the partial file's length when the request went out
    // Of the song's answer (200 or 206): Content-Length, and a 206's Content-Range; -1 if none.
    qint64 m_announced = -1, m_rangeStart = -1, m_rangeTotal = -1;
    qint64 m_total = 0; // the whole song's length, known once the answer is taken
    bool m_answerTaken = false;
    bool m_retried = false;
};
