// The frame walk over arbitrary bytes: whatever a peer sends as a song, the check ends with a
// result whose numbers agree with each other.
#include "library/FrameCheck.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TFrameCheckResult r = CheckFrames(data, qint64(size));
    Check(r.FileSize == qint64(size));
    Check(0 <= r.AudioStart && r.AudioStart <= r.AudioEnd && r.AudioEnd <= r.FileSize);
    Check(r.FrameBytes <= r.AudioEnd - r.AudioStart);
    Check(r.Frames >= 0 && r.Frames * 4 <= r.FrameBytes + 3);
    // A file cut inside its front tag breaks where the tag begins.
    Check(r.BreakAt < 0 || r.BreakAt <= r.AudioEnd);
    Check(r.BreakAt < 0 || r.BreakAt >= r.AudioStart || r.AudioStart == r.FileSize);
    Check(r.FirstFrame < 0 || (r.FirstFrame >= r.AudioStart && r.FirstFrame < r.AudioEnd));
    qint64 counted = 0;
    for (const auto& [kbps, frames] : r.Bitrates) {
        Check(kbps > 0 && kbps <= 448 && frames > 0);
        counted += frames;
    }
    Check(counted <= r.Frames);
    Check(r.CoveredPercent() >= 0 && r.CoveredPercent() <= 100);
    Check(r.DamagePercent() >= 0 && r.DamagePercent() <= 100);
    return 0;
}
