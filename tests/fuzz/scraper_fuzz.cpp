// The three web search engine scrapers: any page gives links and next pages without a crash or
// hang; every link taken has a name and every next page starts with the engine's base address.
#include "search/WebSearch.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckPage(const TScrapedPage& page, const QByteArray& base) {
    for (const TScrapedPage::Link& link : page.Links)
        Check(!link.Url.isEmpty() && !link.Name.isEmpty());
    for (const QByteArray& next : page.NextPages)
        Check(base.isEmpty() || next.startsWith(base));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArrayList lines = bytes.split('\n');
    const QByteArray base = "http://engine/base/";
    CheckPage(WebScrapers::Mp3Bot(lines, base, [](const QByteArray& n) { return n == "Shown"; }),
              base);
    CheckPage(WebScrapers::AudioFind(lines, "engine"), QByteArray());
    CheckPage(WebScrapers::Mp3Board(lines, base), base);
    (void)WebScrapers::SourceOfLink(bytes);
    return 0;
}
