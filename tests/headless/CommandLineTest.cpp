// The command line of the built quaver: --help, --version and refused options end the program
// before it starts anything or makes any folder, in the console and in the window alike.
#include "common/TestUtil.h"

#include <gtest/gtest.h>

namespace {

// "offscreen" starts the window without a screen; empty runs without a display (the console).
const QString kModes[] = {QString(), QStringLiteral("offscreen")};

// Gives the word put into each SCOPED_TRACE, so a failing case shows which of the two kModes it
// ran in.
QString ModeName(const QString& platform) {
    return platform.isEmpty() ? QStringLiteral("console") : QStringLiteral("window");
}

} // namespace

// Each case runs once per mode, each time in a fresh home folder. The run must finish with status
// 0, and its output must be either the exact expected text or begin with it. The home folder must
// stay empty.
TEST(QuaverCommandLine, HelpAndVersionPrintAndEndWithoutAnyFolder) {
    struct Case {
        QStringList args;
        QByteArray outStart; // the whole output when exact
        bool exact;
    };
    // Compare the last case with the refusal case "--bogus --help": here --version comes before
    // --bogus and the run ends with status 0, so the order of the options decides the outcome.
    const Case cases[] = {
        {{"--help"}, "Usage: quaver [--headless] [--home DIR] [--bind ADDR]\n", false},
        {{"-h"}, "Usage: quaver ", false},
        {{"--headless", "--help"}, "Usage: quaver ", false},
        {{"--version"}, "Orlo's Quaver 4.0\n", true},
        {{"-v"}, "Orlo's Quaver 4.0\n", true},
        {{"--home", "elsewhere", "--version", "--bogus"}, "Orlo's Quaver 4.0\n", true},
    };
    for (const QString& mode : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE((ModeName(mode) + " " + c.args.join(' ')).toStdString());
            // A new folder for every case keeps the empty-folder check about this one run only.
            TempFolder home;
            const ProgramRun run = RunProgramIn(home, BuiltProgram("quaver"), c.args, mode);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 0) << run.err.constData();
            // The version output is a single known line. The help text is longer, so only its
            // first line is checked.
            if (c.exact)
                EXPECT_EQ(run.out, c.outStart);
            else
                EXPECT_TRUE(run.out.startsWith(c.outStart)) << run.out.constData();
            EXPECT_EQ(EntriesUnder(home.Path()), QStringList());
        }
    }
    // The help names every option.
    TempFolder home;
    // The full help text is taken once, with no platform given, and checked for every option's
    // name.
    const QByteArray help = RunProgramIn(home, BuiltProgram("quaver"), {"--help"}).out;
    for (const char* option : {"--home DIR", "--bind ADDR", "--headless", "--help", "--version"})
        EXPECT_TRUE(help.contains(option)) << option;
}

// A refused command line must end with status 2, print nothing on standard output, and write one
// error line on standard error. That line starts with "quaver: ", names what was wrong, and ends
// with the hint to try --help.
TEST(QuaverCommandLine, RefusesUnknownOptionsAndMissingValuesWithStatusTwo) {
    struct Case {
        QStringList args;
        QByteArray named; // what the message must name
    };
    // --home and --bind with no value after them name the option. A malformed bind address names
    // the value instead. A bare word such as a file name is refused as well.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--bogus", "--help"}, "--bogus"},
        {{"--headless", "-x"}, "-x"},
        {{"--home"}, "--home"},
        {{"--bind"}, "--bind"},
        {{"--bind", "nowhere"}, "nowhere"},
        {{"songs.mp3"}, "songs.mp3"},
    };
    for (const QString& mode : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE((ModeName(mode) + " " + c.args.join(' ')).toStdString());
            TempFolder home;
            const ProgramRun run = RunProgramIn(home, BuiltProgram("quaver"), c.args, mode);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.out, QByteArray());
            // One line that names the option and points at the help.
            EXPECT_TRUE(run.err.startsWith("quaver: ")) << run.err.constData();
            EXPECT_TRUE(run.err.contains(c.named)) << run.err.constData();
            EXPECT_TRUE(run.err.endsWith("(try quaver --help)\n")) << run.err.constData();
            // Exactly one line end is allowed, so an extra line after the message, such as the
            // usage text, fails the case.
            EXPECT_EQ(run.err.count('\n'), 1) << run.err.constData();
            EXPECT_EQ(EntriesUnder(home.Path()), QStringList());
        }
    }
}

// In the window, -reverse is taken and the following --version still prints. An unknown
// single-dash option is refused with status 2 there too. All three runs share one home folder.
TEST(QuaverCommandLine, TheWindowTakesTheToolkitsOptionsTheConsoleDoesNot) {
    TempFolder home;
    const ProgramRun window =
        RunProgramIn(home, BuiltProgram("quaver"), {"-reverse", "--version"}, "offscreen");
    ASSERT_TRUE(window.finished);
    EXPECT_EQ(window.exitCode, 0) << window.err.constData();
    EXPECT_EQ(window.out, "Orlo's Quaver 4.0\n");

    const ProgramRun unknown =
        RunProgramIn(home, BuiltProgram("quaver"), {"-reverse", "-bogus"}, "offscreen");
    ASSERT_TRUE(unknown.finished);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("unknown option -bogus")) << unknown.err.constData();

    // With no platform the same -reverse is refused with status 2, even though --version follows
    // it.
    const ProgramRun console = RunProgramIn(home, BuiltProgram("quaver"), {"-reverse", "--version"});
    ASSERT_TRUE(console.finished);
    EXPECT_EQ(console.exitCode, 2);
    EXPECT_TRUE(console.err.contains("unknown option -reverse")) << console.err.constData();
    // Checked once at the end: none of the three runs made anything in the shared home folder.
    EXPECT_EQ(EntriesUnder(home.Path()), QStringList());
}
