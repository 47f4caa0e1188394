// The hit-batch parser: any kind-4 body becomes results and rows without a crash, within the
// result limit, and every row leads back to a result of the sender it names.
#include "directory/OnlineUsers.h"
#include "search/SearchResults.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TOnlineUsers users;
    static bool ready = false;
    if (!ready) {
        users.AddUser("#anna##10.0.0.1#1#1#5000#7");
        users.AddUser("#Bob##10.0.0.2#1#1#5001#0");
        ready = true;
    }
    TSearchResults results;
    results.SetOnlineUsers(&users);
    results.SetMaxSearchResults(50);
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    results.AddSearchResult(bytes);
    results.AddSearchResult(bytes); // a second batch is added after the first
    Check(results.SearchResults().size() <= results.MaxSearchResults());
    Check(results.ListView().Count() <= results.SearchResults().size());
    for (int r = 0; r < results.ListView().Count(); ++r) {
        const TSearchResultRef result = results.ListView().ResultAt(r);
        Check(result && result->User);
        Check(!result->Path.contains('\t') && !result->FileName.contains('\t'));
        Check(result->Path.isEmpty() || result->Path.endsWith('\\'));
    }
    SortListViewByColumn(results.ListView(), TResultListModel::Size, true);
    SortListViewByColumn(results.ListView(), TResultListModel::File, false);
    return 0;
}
