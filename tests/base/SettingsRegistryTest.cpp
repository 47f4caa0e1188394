// The settings registry: the README's table is the registry's own, and each entry is consistent
// with what the front ends need of it.
#include "base/SettingsRegistry.h"

#include "common/TestUtil.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

const char kBegin[] = "<!-- settings registry: begin -->\n";
const char kEnd[] = "<!-- settings registry: end -->";

} // namespace

// The table between the markers is made from the registry; when a setting is added or changed,
// this test prints the table to paste.
TEST(SettingsRegistry, TheReadmeTableIsTheRegistrys) {
    const QString readme = QString::fromUtf8(ReadFileBytes(FixturePath("../README.md")));
    const qsizetype begin = readme.indexOf(QLatin1String(kBegin));
    const qsizetype end = readme.indexOf(QLatin1String(kEnd));
    ASSERT_GE(begin, 0) << "README.md lacks " << kBegin;
    ASSERT_GT(end, begin);
    const qsizetype from = begin + qsizetype(strlen(kBegin));
    EXPECT_EQ(readme.mid(from, end - from), SettingsReadmeTable())
        << "README.md's table should be:\n"
        << SettingsReadmeTable().toStdString();
}

TEST(SettingsRegistry, EveryEntryIsWhole) {
    QSet<QString> names;
    for (const SettingSpec* s : SettingsRegistry()) {
        const QString name = QString::fromLatin1(s->Name);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(names.contains(name)) << "named twice";
        names.insert(name);
        EXPECT_EQ(FindSetting(name), s);
        EXPECT_TRUE(*s->Section && *s->Key && *s->Label && *s->Group && *s->Applies);
        if (s->Type == SettingType::Number || s->Type == SettingType::Choice) {
            ASSERT_NE(s->Needs, nullptr);
            EXPECT_LT(s->Low, s->High);
        }
        // A default a front end shows must be a value the same front end takes.
        if (*s->Default) EXPECT_EQ(SettingValueProblem(*s, QString::fromLatin1(s->Default)), "");
    }
    EXPECT_EQ(FindSetting("colour"), nullptr);
}

// The refusals every front end shows, worded once.
TEST(SettingsRegistry, RefusalsNameTheSettingAndWhatItNeeds) {
    const struct {
        const SettingSpec& spec;
        const char* value;
        const char* problem;
    } cases[] = {
        {Setting::Downloads, "11", "downloads needs a number of slots from 1 to 10"},
        {Setting::Downloads, " 4 ", ""},
        {Setting::Uploads, "0", "uploads needs a number of slots from 1 to 10"},
        {Setting::Connection, "cable", "connection needs a connection type code from 0 to 9"},
        {Setting::DownLimit, "-1", "downlimit needs a number of KB/s from 0 to 1048576"},
        {Setting::UpLimit, "1048576", ""},
        {Setting::Ping, "yes", "ping needs 0 or 1"},
        {Setting::Notices, "1", ""},
        {Setting::PortMapping, "", "portmapping needs 0 or 1"},
        {Setting::Nick, "any#thing", ""}, // the directory's check, not the type's
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingValueProblem(c.spec, QString::fromLatin1(c.value)),
                  QString::fromLatin1(c.problem))
            << c.spec.Name << " " << c.value;
}
