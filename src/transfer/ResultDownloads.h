#pragma once
// Downloads of search results (the result list's double click, its button and its menu).
#include "search/SearchResults.h"
#include "transfer/Downloads.h"

// What a download of this result asks for: the file, and the peer as the result's user record
// knows it (the record stays valid after the user has gone offline), or a web row's link.
TDownloadSource DownloadSourceOf(const TSearchResult& result);

// One result: the save dialog asks for the file name. Several: the folder dialog is asked once
// (starting at SaveDir) and each result gets its own name there, a number added when a download
// already writes to that name. Results with neither a user nor a link are skipped. Returns the
// downloads made.
QList<TTcpDownload*> DownloadResults(TDownloads& downloads, const TSearchResultList& results);
