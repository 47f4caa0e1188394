/*
 * Checks that LogError appends "Error in function:", a TAB and the tag as one CRLF-ended line to
 * ErrorLog.txt, creating the file when needed. A last line without its line end, or ending in a
 * lone CR, is completed first. A large log is never trimmed, and CR and LF inside a tag become
 * spaces.
 */
#include "base/ErrorLog.h"

#include "common/TestUtil.h"

#include <gtest/gtest.h>

TEST(ErrorLog, OneLinePerCallAppendedToWhatIsThere) {
    struct Case {
        // Each case starts from a fresh data folder, written only when before is set.
        const char* before; // nullptr: no log yet
        const char* after;
    } cases[] = {
        {nullptr, "Error in function:\tFormShow\r\nError in function:\tLocalDB/Search\r\n"},
        {"", "Error in function:\tFormShow\r\nError in function:\tLocalDB/Search\r\n"},
        {"old\r\n",
         "old\r\nError in function:\tFormShow\r\nError in function:\tLocalDB/Search\r\n"},
        // A last line without its line end is completed, as reading and rewriting lines would.
        {"old", "old\r\nError in function:\tFormShow\r\nError in function:\tLocalDB/Search\r\n"},
        {"old\r", "old\r\nError in function:\tFormShow\r\nError in function:\tLocalDB/Search\r\n"},
    };
    for (const Case& c : cases) {
        TempDataFolder data;
        if (c.before) data.Write("ErrorLog.txt", c.before);
        LogError("FormShow");
        LogError("LocalDB/Search");
        EXPECT_EQ(ReadFileBytes(data.File("ErrorLog.txt")), QByteArray(c.after))
            << (c.before ? c.before : "<none>");
    }
}

TEST(ErrorLog, NeverTrimmedAndATagNeverBreaksTheLine) {
    TempDataFolder data;
    // A 3 MiB log must be kept byte for byte with the new lines after it.
    const QByteArray big(3 * 1024 * 1024, 'x');
    data.Write("ErrorLog.txt", big + "\r\n");
    LogError("TForm1.WMUploadDone");
    // CR and LF each become one space, so the tag is written as "bad  tag" with two spaces.
    LogError("bad\r\ntag");
    EXPECT_EQ(
        ReadFileBytes(data.File("ErrorLog.txt")),
        big + "\r\nError in function:\tTForm1.WMUploadDone\r\nError in function:\tbad  tag\r\n");
}
