// The search service on its own: what the Search button needs of the login, and the choices a
// search stores.
#include "search/SearchService.h"

#include "base/DataFolder.h"
#include "base/IniFile.h"
#include "common/TestUtil.h"
#include "directory/DirectoryService.h"
#include "library/LibraryService.h"
#include "search/Datagram.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

class SearchServiceTest : public ::testing::Test {
protected:
    // Members start in declaration order, so the temp data folder exists before settings opens its
    // ini file there. The directory gets a lambda that turns numbers into text.
    SearchServiceTest()
        : settings(DataFolder::FilePath("Quaver.ini")),
          directory(settings, library, [](int n) { return QString::number(n); }),
          search(settings, directory) {}

    // Takes the login values as stored, as the start-up does.
    void LogIn() {
        // Login values go under "Options", and LoadLogin(true) takes them from there.
        settings.WriteString("Options", "NickName", "ann");
        settings.WriteString("Options", "NickNamePwd", "pw");
        settings.WriteInteger("Options", "ConnectionType", 6);
        settings.WriteString("Options", "BaseDir", "/m/");
        directory.LoadLogin(true);
    }
    // Opens the ini file again from disk, so only values written out count. "<absent>" marks a
    // missing key.
    QString Stored(const QString& key) const {
        return TIniFile(DataFolder::FilePath("Quaver.ini"))
            .ReadString("General_Options", key, "<absent>");
    }

    TempDataFolder data;
    TIniFile settings;
    LibraryService library;
    DirectoryService directory;
    SearchService search;
};

TEST_F(SearchServiceTest, WithoutALoginTheLoginDialogOpensInsteadAndNothingIsStored) {
    QSignalSpy needLogin(&directory, &DirectoryService::NeedLogin);
    // The fields are the query, then the bitrate, frequency, speed and result-count indexes, as
    // the stored values in the last test show.
    EXPECT_EQ(search.StartSearch({"beat", 1, 1, 1, 4}), SearchService::SearchStart::NeedLogin);
    ASSERT_EQ(needLogin.count(), 1);
    EXPECT_TRUE(needLogin[0][0].toBool()); // no connection type chosen yet
    EXPECT_EQ(Stored("MaxSearchResultsIndex"), "<absent>");
    EXPECT_FALSE(search.Searching());
}

TEST_F(SearchServiceTest, AQueryTooLongForAPeerChangesNothing) {
    LogIn();
    // One byte over Datagram::MaxQueryBytes.
    const QString query(Datagram::MaxQueryBytes + 1, 'a');
    EXPECT_EQ(search.StartSearch({query, 1, 1, 1, 4}), SearchService::SearchStart::QueryTooLong);
    EXPECT_EQ(Stored("MaxSearchResultsIndex"), "<absent>");
    // Still the index it had before any search.
    EXPECT_EQ(search.MaxSearchResultsIndex(), 2);
    EXPECT_FALSE(search.Searching());
}

TEST_F(SearchServiceTest, ASearchStoresItsResultCountAndExitStoresTheFilters) {
    LogIn();
    // The speed index -1 is stored as 0.
    search.StartSearch({"beat", 9, 8, -1, 4});
    EXPECT_EQ(Stored("MaxSearchResultsIndex"), "4");
    EXPECT_EQ(search.MaxSearchResults(), SearchChoices::MaxResults(4));
    EXPECT_EQ(search.SearchResults().MaxSearchResults(), SearchChoices::MaxResults(4));
    // The filters are written by the tray's Exit only; no choice counts as the first entry.
    EXPECT_EQ(Stored("MinBitrate"), "<absent>");
    search.SaveFilters();
    // A fresh TIniFile, so Load reads what SaveFilters wrote to disk.
    const SearchSettings back = SearchSettings::Load(TIniFile(DataFolder::FilePath("Quaver.ini")));
    EXPECT_EQ(back.MinBitrateIndex, 9);
    EXPECT_EQ(back.MinFrequencyIndex, 8);
    EXPECT_EQ(back.MinSpeedIndex, 0);
    EXPECT_EQ(back.MaxSearchResultsIndex, 4);
}

} // namespace
