#pragma once
// Where a download's bytes go. Every route (a search hit, a files view line, a wish, a web row,
// the console) takes its local file from here, so that a peer's name never chooses a folder, a
// hidden file or a file that is not a song, and a download never writes through a link into a
// file somewhere else.
#include <QByteArrayView>
#include <QString>

class TIniFile;

namespace DownloadTarget {

// Longest local name in bytes (UTF-8), the ".mp3" ending included.
constexpr int MaxNameBytes = 255;

// The partial file of a local file: the bytes go there until the song is whole, and no scan of
// the shared folder takes a file of that ending.
QString PartFileOf(const QString& localFile);

// A plain local file name made from a peer's name (its wire path or just the name): the part
// after the last separator, control and reserved characters replaced, leading dots and blanks
// removed, cut to MaxNameBytes with the ending kept. Empty when the name does not end in ".mp3"
// (any case), since no peer serves anything else.
QString LocalNameOf(const QString& remoteName);

// The folder downloads go to, with a trailing '/': SaveDir of section Options, else downloads/
// of the data folder. Never the home folder.
QString SaveFolder(const TIniFile* settings);

// Why songs cannot be saved in folder: "no such folder: F" or "cannot write in folder: F" (the
// permission bits do not tell everything, a read-only mount or an ACL: a file is tried); empty
// when they can.
QString FolderProblem(const QString& folder);

// Whether the path may be written: it is missing, or a regular file that is not a symbolic link
// and has no second hard link.
bool Writable(const QString& path);

// Opens the path for appending, creating it when missing, without following a link and refusing
// a file with a second hard link. Returns the descriptor, -1 on refusal or failure.
int OpenForAppend(const QString& path);

// Whether neither the file nor its partial file exists (links count as existing).
bool Free(const QString& path);

// A name in the folder that nothing else uses: the name itself when free, else the name with a
// number before its ending. `taken` says which names are held by downloads already under way.
template <typename Taken> QString FreeName(const QString& folder, const QString& name, Taken taken);

// Same as FreeName with a plain function pointer; what the template calls.
QString FreeNameIn(const QString& folder, const QString& name, bool (*taken)(const QString&, void*),
                   void* context);

template <typename Taken>
QString FreeName(const QString& folder, const QString& name, Taken taken) {
    return FreeNameIn(
        folder, name, [](const QString& path, void* c) { return (*static_cast<Taken*>(c))(path); },
        &taken);
}

// Renames a finished partial file to its final name, or to a free name beside it when that name
// is taken meanwhile: an existing file is never replaced. Returns the name given, empty on
// failure.
QString Finish(const QString& partFile, const QString& localFile);

} // namespace DownloadTarget
