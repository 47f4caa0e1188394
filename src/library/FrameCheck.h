#pragma once
// Walks the MPEG audio frames of a whole file: from the first frame header, each frame's length
// leads to the next header. A file cut short or with foreign bytes inside breaks that chain; a
// file listed at one bit rate may carry another. ID3v2 tags in front and ID3v1, APE and Lyrics3
// tags at the end are skipped, not taken for damage. After a break the walk looks for the next
// run of frames, so the frames found and the share they cover are those of the whole file.
//
// Pure code over bytes: any input gives a result, never a crash or a hang. A file is read in
// windows of a few megabytes and never mapped, so a file cut while it is checked only ends the
// walk early.
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <utility>
#include <vector>

struct TFrameCheckResult {
    qint64 FileSize = 0;
    qint64 AudioStart = 0; // after the ID3v2 tags in front
    qint64 AudioEnd = 0;   // before the tags at the end
    qint64 FirstFrame = -1;
    qint64 Frames = 0;     // frames found, the VBR/Info frame included
    qint64 FrameBytes = 0; // bytes of the file those frames cover
    // Where the chain from the first frame first broke (a file offset); -1 when it reached the
    // end. No frame at all breaks it at AudioStart.
    qint64 BreakAt = -1;
    // Bit rates of the audio frames and how many frames had each, in kbit/s ascending. The VBR
    // information frame in front is not counted: its rate says nothing of the audio.
    std::vector<std::pair<int, qint64>> Bitrates;
    bool InfoFrame = false;  // a "Xing", "Info" or "VBRI" frame stands first
    bool FreeFormat = false; // the first header is free format: the chain cannot be followed
    bool Readable = true;    // false when the file could not be opened or read
    // No frame anywhere and no tag in front: bytes of some other kind, which this check cannot
    // judge (not a song cut short).
    bool NotAudio() const { return FirstFrame < 0 && AudioStart == 0 && BreakAt <= 0; }

    // Share of the bytes between the tags that frames cover, 0..100 (rounded down).
    int CoveredPercent() const;
    // More than one bit rate among the audio frames.
    bool Variable() const { return Bitrates.size() > 1; }
    // The one bit rate of a constant-rate file; 0 for a variable one or none.
    int ConstantBitrate() const { return Bitrates.size() == 1 ? Bitrates.front().first : 0; }
    // The chain broke before 95 % of the file. Files that could not be judged (unreadable,
    // free format) are never called damaged.
    bool Damaged() const;
    // Where the break lies, in percent of the file (rounded down).
    int DamagePercent() const;
};

// The check of bytes held in memory.
TFrameCheckResult CheckFrames(const unsigned char* data, qint64 size);
// The check of a file (native path); Readable false when it cannot be opened. A set cancel flag
// ends the walk early (the result is then not to be used).
TFrameCheckResult CheckFrameFile(const QString& path, const std::atomic_bool* cancel = nullptr);
