/*
 * Adds the transfer commands to a console: listing, aborting, resuming, removing and clearing
 * downloads, listing and stopping uploads, upload totals, speed limits, the save folder, and
 * browsing and fetching from another user's file list. Each handler captures the console and the
 * core as raw pointers and asks the transfer service for its downloads or upload server on every
 * call, since either may be absent; the downloads and uploads lists then print only their end
 * line. Events reach the console through signal connections: file-list arrivals and refusals
 * straight away, and download and upload changes each time the core reports Ready, which first
 * drops the earlier connections so that a repeated Ready does not double the lines.
 */
#include "headless/ConsoleTransfer.h"

#include "app/AppCore.h"
#include "base/TextCodec.h"
#include "headless/Console.h"
#include "search/SearchResults.h"
#include "transfer/TransferListModel.h"

namespace {

// A download asked for and not made: the console hears why (a cancelled dialog says nothing).
void TellFailedDownload(TConsole* c, AppCore* k, const TTcpDownload* made) {
    // A non-null result means the download was made, and nothing is said.
    if (made) return;
    const TDownloads* d = k->Transfers().Downloads();
    // Without a downloads object, or with an empty last error, nothing is printed.
    if (d && !d->LastError().isEmpty()) c->PrintError(d->LastError());
}

} // namespace

void AddTransferCommands(TConsole& console, AppCore& core) {
    // The handlers capture these pointers rather than the parameters, so they keep working after
    // this function returns for as long as the console and the core exist.
    TConsole* c = &console;
    AppCore* k = &core;

    c->AddCommand({"downloads", 0, "downloads", [c, k](const QStringList&) {
                       if (TDownloads* d = k->Transfers().Downloads()) {
                           const TTransferListModel* m = d->Model();
                           for (int i = 0; i < m->Count(); ++i) {
                               const QStringList row = m->RowAt(i);
                               // Columns are taken from the row by index; value() gives an empty
                               // string for an index the row does not have.
                               QStringList line{"download", d->StateAt(i),
                                                row.value(TTcpDownload::ColFile),
                                                row.value(TTcpDownload::ColPercent),
                                                row.value(TTcpDownload::ColRate)};
                               const QString check = d->CheckFieldAt(i);
                               // The check field is appended only when present, so download lines
                               // have five or six fields.
                               if (!check.isEmpty()) line << check;
                               c->Print(line);
                           }
                       }
                       c->Print({"end", "downloads"});
                   }});
    // One loop registers two commands: abort passes later = false and resumelater passes later =
    // true to the same AbortDownload.
    for (const bool later : {false, true}) {
        c->AddCommand({later ? "resumelater" : "abort", 1,
                       later ? "resumelater<TAB>local path" : "abort<TAB>local path",
                       [k, later](const QStringList& f) {
                           if (TDownloads* d = k->Transfers().Downloads())
                               d->AbortDownload(f[0], later);
                       }});
    }
    c->AddCommand({"resume", 1, "resume<TAB>local path", [c, k](const QStringList& f) {
                       TDownloads* d = k->Transfers().Downloads();
                       // Missing downloads and a refused resume print the same error.
                       if (!d || !d->ResumeNow(f[0])) c->PrintError("nothing to resume: " + f[0]);
                   }});
    c->AddCommand({"remove", 1, "remove<TAB>local path", [c, k](const QStringList& f) {
                       TDownloads* d = k->Transfers().Downloads();
                       if (!d || !d->RemoveDownload(f[0]))
                           c->PrintError("no such stopped download: " + f[0]);
                   }});
    c->AddCommand({"clear", 0, "clear", [c, k](const QStringList&) {
                       // Without downloads, 0 is reported as cleared.
                       const int n = k->Transfers().Downloads()
                                         ? k->Transfers().Downloads()->ClearFinished()
                                         : 0;
                       c->Print({"cleared", QString::number(n)});
                   }});
    c->AddCommand({"uploads", 0, "uploads", [c, k](const QStringList&) {
                       // Running uploads and the ended ones still listed, in the list's order.
                       if (TTcpServer* s = k->Transfers().UploadServer()) {
                           for (int i = 0; i < s->Model()->Count(); ++i) {
                               const TTcpServer::TUploadInfo u = s->UploadAt(i);
                               // Rows with an empty state are skipped.
                               if (u.State.isEmpty()) continue;
                               c->Print({"upload", u.State, u.Nick, u.Path, QString::number(u.Done),
                                         QString::number(u.Size)});
                           }
                       }
                       c->Print({"end", "uploads"});
                   }});
    c->AddCommand({"stopupload", 2, "stopupload<TAB>nick<TAB>path", [c, k](const QStringList& f) {
                       TTcpServer* s = k->Transfers().UploadServer();
                       if (!s || !s->StopUpload(f[0], f[1]))
                           c->PrintError("no such upload: " + f[0] + " " + f[1]);
                   }});
    c->AddCommand({"clearuploads", 0, "clearuploads", [k](const QStringList&) {
                       if (TTcpServer* s = k->Transfers().UploadServer()) s->ClearFinishedUploads();
                   }});
    c->AddCommand(
        {"uploadtotals", 0, "uploadtotals", [c, k](const QStringList&) {
             TTcpServer::TUploadTotals t;
             // Without an upload server, the default-constructed totals are printed.
             if (TTcpServer* s = k->Transfers().UploadServer()) t = s->Totals();
             c->Print({"uploadtotals", QString::number(t.Bytes), QString::number(t.Files)});
         }});
    c->AddCommand({"limits", 0, "limits[<TAB>down<TAB>up]", [c, k](const QStringList& f) {
                       // With no fields the limits are only printed; with any fields, exactly two
                       // valid numbers are required.
                       if (!f.isEmpty()) {
                           bool okDown = false, okUp = false;
                           const int down = f.value(0).toInt(&okDown);
                           const int up = f.value(1).toInt(&okUp);
                           // value() gives an empty string past the end, so toInt fails there:
                           // "limits 5" fails on okUp, "limits 100 abc" fails on okUp too, and
                           // "limits 0 50" is accepted.
                           if (f.size() != 2 || !okDown || !okUp || down < 0 || up < 0 ||
                               down > SpeedLimits::MaxKBps || up > SpeedLimits::MaxKBps) {
                               c->PrintError("limits need two numbers of KB/s from 0 to " +
                                             QString::number(SpeedLimits::MaxKBps));
                               return;
                           }
                           // The current limits are printed on every path that is not an error, so
                           // the answer confirms what took effect.
                           k->Transfers().SetSpeedLimits({down, up});
                       }
                       const SpeedLimits now = k->Transfers().Speeds();
                       c->Print({"limits", QString::number(now.DownloadKBps),
                                 QString::number(now.UploadKBps)});
                   }});
    c->AddCommand({"savedir", 0, "savedir[<TAB>folder]", [c, k](const QStringList& f) {
                       if (!f.isEmpty()) {
                           QString error;
                           // An error from SetSaveDir is printed as it is, and the folder is not
                           // echoed.
                           if (!k->Transfers().SetSaveDir(f[0], &error)) {
                               c->PrintError(error);
                               return;
                           }
                       }
                       c->Print({"savedir", k->Transfers().SaveDir()});
                   }});
    c->AddCommand({"browse", 1, "browse<TAB>nick", [c, k](const QStringList& f) {
                       const QByteArray nick = f[0].toUtf8();
                       const TOnlineUserPtr u = k->Directory().OnlineUsers().FindByNick(nick);
                       if (!u) {
                           c->PrintError("no such user: " + f[0]);
                           return;
                       }
                       k->Transfers().SelectUser(nick, false);
                       // A list already here (or already refused) is fetched no more, so no
                       // event will come: it is answered at once, as the event would say it.
                       if (!u->Files.IsEmpty())
                           c->Print({"files", f[0], QString::number(u->Files.Count())});
                       else if (!u->FilesRefused.isEmpty())
                           c->Print({"tell", u->FilesRefused});
                   }});
    c->AddCommand(
        {"files", 1, "files<TAB>nick[<TAB>first<TAB>count]", [c, k](const QStringList& f) {
             const TOnlineUserPtr u = k->Directory().OnlineUsers().FindByNick(f[0].toUtf8());
             // An unknown nick counts as zero files, so no rows are listed and the count line
             // below is skipped.
             const qsizetype total = u ? u->Files.Count() : 0;
             // A window of rows (first counts from 1, as n does): a page asks for a few hundred
             // rows of a list that may hold a million, and learns how many there are.
             const bool windowed = f.size() > 1;
             qsizetype from = 0;
             qsizetype to = total;
             if (windowed) {
                 bool firstOk = false;
                 bool countOk = true;
                 const qint64 first = f[1].toLongLong(&firstOk);
                 // A missing or empty count means all rows up to the end.
                 const qint64 count = f.value(2).isEmpty() ? total : f[2].toLongLong(&countOk);
                 if (!firstOk || !countOk || first < 1 || count < 0) {
                     c->PrintError("files: first must be 1 or more and count 0 or more");
                     return;
                 }
                 // Example: total 1000, first 991, count 50 gives from = 990 and to = 990 +
                 // min(50, 10) = 1000, so rows 991 to 1000 are listed. A first value past the end
                 // gives from = total and no rows.
                 from = qMin<qint64>(first - 1, total);
                 to = from + qMin<qint64>(count, total - from);
             }
             for (qsizetype i = from; i < to; ++i) {
                 // Each stored line is TAB-separated; its first five parts are decoded, and any
                 // missing part becomes empty.
                 const QList<QByteArray> x = u->Files.Line(i).split('\t');
                 // Rows are numbered from 1, the same n that getfile takes.
                 QStringList line{"file", f[0], QString::number(i + 1)};
                 for (int j = 0; j < 5; ++j)
                     line << DecodeFileText(x.value(j));
                 c->Print(line);
             }
             // The total follows the rows only for a windowed request about a known user.
             if (windowed && u) c->Print({"files", f[0], QString::number(total)});
             c->Print({"end", "files"});
         }});
    c->AddCommand(
        {"getfile", 2, "getfile<TAB>nick<TAB>n[<TAB>local path]", [c, k](const QStringList& f) {
             const TOnlineUserPtr u = k->Directory().OnlineUsers().FindByNick(f[0].toUtf8());
             bool ok = false;
             const int n = f[1].toInt(&ok);
             // n must run from 1 up to the list's size; 0, a non-number or a number past the end
             // is refused.
             if (!u || !ok || n < 1 || n > u->Files.Count()) {
                 c->PrintError("no such file: " + f[0] + " " + f[1]);
                 return;
             }
             // The result is built from the user and the chosen list line, the same way a search
             // hit is.
             const TSearchResult result(u, u->Files.Line(n - 1));
             // f.value(2) is empty when no local path is given.
             TellFailedDownload(c, k, k->Transfers().Download(result, f.value(2)));
         }});

    QObject::connect(&k->Transfers(), &TransferService::FilesArrived, c,
                     [c](const QByteArray& nick, int count) {
                         c->Print({"files", DecodeFileText(nick), QString::number(count)});
                     });
    QObject::connect(&k->Transfers(), &TransferService::FilesRefused, c,
                     [c](const QByteArray&, const QString& text) {
                         c->Print({"tell", text});
                     });
    // The services are made at the window's first showing; their events are hooked up then.
    QObject::connect(k, &AppCore::Ready, c, [c, k] {
        if (TDownloads* d = k->Transfers().Downloads()) {
            // Dropping earlier connections to c first leaves exactly one connection after each
            // Ready, not one more every time, so each change prints once.
            QObject::disconnect(d, &TDownloads::DownloadChanged, c, nullptr);
            QObject::connect(d, &TDownloads::DownloadChanged, c,
                             [c](const QString& state, const QString& path, const QString& percent,
                                 const QString& rate, const QString& check) {
                                 QStringList line{"download", state, path, percent, rate};
                                 // A completed song's check verdict trails its "done".
                                 if (!check.isEmpty()) line << check;
                                 c->Print(line);
                             });
        }
        if (TTcpServer* s = k->Transfers().UploadServer()) {
            QObject::disconnect(s, &TTcpServer::UploadChanged, c, nullptr);
            // Each upload change prints the same fields as a row of the uploads command.
            QObject::connect(s, &TTcpServer::UploadChanged, c,
                             [c](const QString& state, const QString& nick, const QString& path,
                                 qint64 done, qint64 size) {
                                 c->Print({"upload", state, nick, path, QString::number(done),
                                           QString::number(size)});
                             });
        }
    });
}
