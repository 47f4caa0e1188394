#include "library/FrameCheck.h"

#include "library/Mpeg3Head.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes between the tags in front and the first frame that are not yet damage: some taggers
// leave padding or stray bytes there, and players skip them.
constexpr qint64 kLeadInSlack = 64 * 1024;
// How many headers in a row, each where the one before ends, make a run of frames out of bytes
// that only look like a header.
constexpr int kConfirmFrames = 3;
// More tags than this at either end are taken for what they are: bytes.
constexpr int kMaxTags = 16;

// The file's bytes, in order of asking; at most a window of them is held at a time.
class Source {
public:
    virtual ~Source() = default;
    // The bytes from off on and in n how many follow contiguously: at least min(want, the rest
    // of the file) unless the file cannot be read or has shrunk. Null with n = 0 past the end.
    virtual const unsigned char* At(qint64 off, qint64 want, qint64& n) = 0;
    qint64 Size = 0;
};

class MemorySource final : public Source {
public:
    MemorySource(const unsigned char* data, qint64 size) : m_data(data) { Size = size; }
    const unsigned char* At(qint64 off, qint64, qint64& n) override {
        if (off < 0 || off >= Size) {
            n = 0;
            return nullptr;
        }
        n = Size - off;
        return m_data + off;
    }

private:
    const unsigned char* m_data;
};

class FileSource final : public Source {
public:
    FileSource(int fd, qint64 size, const std::atomic_bool* cancel)
        : m_fd(fd), m_cancel(cancel), m_buffer(new unsigned char[kWindow]) {
        Size = size;
    }
    const unsigned char* At(qint64 off, qint64 want, qint64& n) override {
        n = 0;
        if (off < 0 || off >= Size) return nullptr;
        const qint64 need = std::min(want, Size - off);
        if (off < m_start || off + need > m_start + m_length) Fill(off);
        if (off < m_start || off >= m_start + m_length) return nullptr;
        n = m_start + m_length - off;
        return m_buffer.get() + (off - m_start);
    }

private:
    static constexpr qint64 kWindow = 4 * 1024 * 1024;
    void Fill(qint64 off) {
        m_start = off;
        m_length = 0;
        // A cancelled walk sees the end of the file and stops.
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return;
        const qint64 want = std::min(kWindow, Size - off);
        while (m_length < want) {
            const ssize_t r =
                ::pread(m_fd, m_buffer.get() + m_length, size_t(want - m_length), off + m_length);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break; // an error, or the file is shorter than it was
            m_length += r;
        }
    }
    int m_fd;
    const std::atomic_bool* m_cancel;
    std::unique_ptr<unsigned char[]> m_buffer;
    qint64 m_start = 0;
    qint64 m_length = 0;
};

quint32 LittleEndian32(const unsigned char* b) {
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// A tag size of four 7-bit bytes; -1 when a byte has its high bit set.
qint64 SyncSafe(const unsigned char* b) {
    qint64 size = 0;
    for (int i = 0; i < 4; ++i) {
        if (b[i] & 0x80) return -1;
        size = size << 7 | b[i];
    }
    return size;
}

// Whether the header fits the run it would continue: one stream keeps its version, layer and
// sampling frequency.
bool SameStream(const TMpegFrameHeader& a, const TMpegFrameHeader& b) {
    return a.LowSampling == b.LowSampling && a.Mpeg25 == b.Mpeg25 && a.Layer == b.Layer &&
           a.SampleRate == b.SampleRate;
}

class Walker {
public:
    Walker(Source& source, TFrameCheckResult& result) : m_src(source), m_r(result) {}

    void Run() {
        m_r.FileSize = m_src.Size;
        m_r.AudioStart = SkipFrontTags();
        m_r.AudioEnd = std::max(m_r.AudioStart, SkipEndTags(m_r.AudioStart));
        m_end = m_r.AudioEnd;
        TMpegFrameHeader head;
        if (Header(m_r.AudioStart, head) && head.BitrateIndex == 0 && head.Layer <= 3 &&
            head.SampleRate > 0) {
            // Free format: only the distance to the next header would tell the frame length.
            m_r.FreeFormat = true;
            return;
        }
        qint64 p = Resync(m_r.AudioStart, head);
        m_r.FirstFrame = p;
        if (m_r.BreakAt < 0 && (p < 0 || p - m_r.AudioStart > kLeadInSlack))
            m_r.BreakAt = m_r.AudioStart;
        if (p >= 0) CheckInfoFrame(p, head);
        TMpegFrameHeader run = head;
        while (p >= 0 && p < m_end) {
            TMpegFrameHeader h;
            if (Header(p, h) && h.FrameBytes > 0 && SameStream(h, run) &&
                p + h.FrameBytes <= m_end) {
                Count(p, h);
                p += h.FrameBytes;
                continue;
            }
            // The chain breaks here: a foreign byte, or a last frame cut short.
            if (m_r.BreakAt < 0) m_r.BreakAt = p;
            p = Resync(p + 1, run);
        }
    }

private:
    // The four header bytes at off, decoded; false when they are not there or have no sync.
    bool Header(qint64 off, TMpegFrameHeader& h) {
        qint64 n = 0;
        const unsigned char* b = m_src.At(off, 4, n);
        return b && n >= 4 && DecodeFrameHeader(b, h);
    }

    // Bytes at off when at least want of them are there.
    const unsigned char* Bytes(qint64 off, qint64 want) {
        qint64 n = 0;
        const unsigned char* b = m_src.At(off, want, n);
        return b && n >= want ? b : nullptr;
    }

    qint64 SkipFrontTags() {
        qint64 pos = 0;
        for (int i = 0; i < kMaxTags; ++i) {
            const unsigned char* b = Bytes(pos, 10);
            if (!b || std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF) break;
            const qint64 size = SyncSafe(b + 6);
            if (size < 0) break;
            const qint64 tagEnd = pos + 10 + size + ((b[5] & 0x10) ? 10 : 0);
            if (tagEnd > m_src.Size) {
                // The file ends inside the tag: cut short before any audio.
                m_r.BreakAt = pos;
                return m_src.Size;
            }
            pos = tagEnd;
        }
        return pos;
    }

    qint64 SkipEndTags(qint64 start) {
        qint64 end = m_src.Size;
        for (int i = 0; i < kMaxTags; ++i) {
            const unsigned char* b;
            if (end - 128 >= start && (b = Bytes(end - 128, 3)) && std::memcmp(b, "TAG", 3) == 0) {
                end -= 128;
                // The extended tag stands right before the plain one.
                if (end - 227 >= start && (b = Bytes(end - 227, 4)) &&
                    std::memcmp(b, "TAG+", 4) == 0)
                    end -= 227;
                continue;
            }
            if (end - 32 >= start && (b = Bytes(end - 32, 32)) &&
                std::memcmp(b, "APETAGEX", 8) == 0) {
                // The footer's size counts items and footer; a header may stand in front.
                const qint64 total =
                    qint64(LittleEndian32(b + 12)) + ((LittleEndian32(b + 20) >> 31) ? 32 : 0);
                if (total < 32 || total > end - start) break;
                end -= total;
                continue;
            }
            if (end - 15 >= start && (b = Bytes(end - 15, 15)) &&
                std::memcmp(b + 6, "LYRICS200", 9) == 0) {
                qint64 size = 0;
                for (int k = 0; k < 6; ++k) {
                    if (b[k] < '0' || b[k] > '9') return end;
                    size = size * 10 + (b[k] - '0');
                }
                if (size + 15 > end - start) break;
                end -= size + 15;
                continue;
            }
            if (end - 10 >= start && (b = Bytes(end - 10, 10)) && std::memcmp(b, "3DI", 3) == 0) {
                const qint64 size = SyncSafe(b + 6);
                if (size < 0 || size + 20 > end - start) break;
                end -= size + 20;
                continue;
            }
            break;
        }
        return end;
    }

    // Whether a run of frames starts at off with head: the next headers follow, each where the
    // one before ends, or the audio ends right behind.
    bool Confirm(qint64 off, const TMpegFrameHeader& head) {
        qint64 p = off + head.FrameBytes;
        for (int i = 1; i < kConfirmFrames; ++i) {
            if (p == m_end) return true;
            TMpegFrameHeader h;
            if (!Header(p, h) || h.FrameBytes <= 0 || !SameStream(h, head) ||
                p + h.FrameBytes > m_end)
                return false;
            p += h.FrameBytes;
        }
        return true;
    }

    // The first run of frames at or after from; its first header in head. -1 when none.
    qint64 Resync(qint64 from, TMpegFrameHeader& head) {
        qint64 p = from;
        while (p + 4 <= m_end) {
            qint64 n = 0;
            const unsigned char* b = m_src.At(p, 4, n);
            if (!b || n < 4) return -1;
            n = std::min(n, m_end - p);
            // Only the byte 0xFF can begin a header.
            const auto* hit = static_cast<const unsigned char*>(std::memchr(b, 0xFF, size_t(n)));
            if (!hit) {
                p += n;
                continue;
            }
            p += hit - b;
            TMpegFrameHeader h;
            if (p + 4 <= m_end && Header(p, h) && h.FrameBytes > 0 && p + h.FrameBytes <= m_end &&
                Confirm(p, h)) {
                head = h;
                return p;
            }
            ++p;
        }
        return -1;
    }

    // A VBR information frame ("Xing", "Info", "VBRI") stands first in place of audio; its bit
    // rate is whatever fitted the table of seek points.
    void CheckInfoFrame(qint64 off, const TMpegFrameHeader& h) {
        const unsigned char* b = Bytes(off, std::min<qint64>(h.FrameBytes, 64));
        if (!b || h.FrameBytes < 40) return;
        const bool mono = (b[3] >> 6) == 3;
        const int side = h.LowSampling == 0 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const int at = 4 + ((b[1] & 1) ? 0 : 2) + side;
        if (at + 4 <= std::min(h.FrameBytes, 64) &&
            (std::memcmp(b + at, "Xing", 4) == 0 || std::memcmp(b + at, "Info", 4) == 0))
            m_infoAt = off;
        if (std::memcmp(b + 36, "VBRI", 4) == 0) m_infoAt = off;
        m_r.InfoFrame = m_infoAt >= 0;
    }

    void Count(qint64 off, const TMpegFrameHeader& h) {
        ++m_r.Frames;
        m_r.FrameBytes += h.FrameBytes;
        if (off == m_infoAt) return;
        if (m_last < m_r.Bitrates.size() && m_r.Bitrates[m_last].first == h.Bitrate) {
            ++m_r.Bitrates[m_last].second;
            return;
        }
        auto it = std::lower_bound(m_r.Bitrates.begin(), m_r.Bitrates.end(),
                                   std::make_pair(h.Bitrate, qint64(0)));
        if (it == m_r.Bitrates.end() || it->first != h.Bitrate)
            it = m_r.Bitrates.insert(it, {h.Bitrate, 0});
        ++it->second;
        m_last = size_t(it - m_r.Bitrates.begin());
    }

    Source& m_src;
    TFrameCheckResult& m_r;
    qint64 m_end = 0;
    qint64 m_infoAt = -1;
    size_t m_last = 0;
};

} // namespace

int TFrameCheckResult::CoveredPercent() const {
    const qint64 audio = AudioEnd - AudioStart;
    return audio > 0 ? int(std::min<qint64>(100, FrameBytes * 100 / audio)) : 0;
}

bool TFrameCheckResult::Damaged() const {
    if (!Readable || FreeFormat || BreakAt < 0) return false;
    return BreakAt * 100 < FileSize * 95;
}

int TFrameCheckResult::DamagePercent() const {
    if (BreakAt < 0 || FileSize <= 0) return 100;
    return int(BreakAt * 100 / FileSize);
}

TFrameCheckResult CheckFrames(const unsigned char* data, qint64 size) {
    TFrameCheckResult result;
    MemorySource source(data, data ? std::max<qint64>(size, 0) : 0);
    Walker(source, result).Run();
    return result;
}

TFrameCheckResult CheckFrameFile(const QString& path, const std::atomic_bool* cancel) {
    TFrameCheckResult result;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // A pipe or device is no song and could hang the reading.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        result.Readable = false;
        return result;
    }
    FileSource source(fd, st.st_size, cancel);
    Walker(source, result).Run();
    ::close(fd);
    return result;
}
