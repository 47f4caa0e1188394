// The command line of the built quaver-directory: --help and --version answer and end; an
// unknown option, a missing value or a stray argument ends it with status 2. None of them starts
// the server or makes its data folder.
#include "common/TestUtil.h"

#include <gtest/gtest.h>

TEST(DirectoryCommandLine, HelpAndVersionAnswerAndEnd) {
    struct Case {
        QStringList args;
        // Only the start of standard output is checked, so the rest of the help text can change;
        // the version line must match in full, newline included.
        QByteArray outStart;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: "},
        {{"-h"}, "Usage: "},
        {{"--version"}, "quaver-directory 4.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Each case gets a fresh folder, so the empty listing checked below reflects only this
        // run.
        TempFolder home;
        const ProgramRun run = RunProgramIn(home, BuiltProgram("quaver-directory"), c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err.constData();
        EXPECT_TRUE(run.out.startsWith(c.outStart)) << run.out.constData();
        // An empty listing shows the run neither started the server nor made its data folder under
        // home.
        EXPECT_EQ(EntriesUnder(home.Path()), QStringList());
    }
    TempFolder home;
    const QByteArray help = RunProgramIn(home, BuiltProgram("quaver-directory"), {"--help"}).out;
    // The help text must name each of these options.
    for (const char* option : {"--listen", "--data", "--www", "--expire", "--version"})
        EXPECT_TRUE(help.contains(option)) << option;
}

TEST(DirectoryCommandLine, RefusesUnknownOptionsMissingValuesAndStrayArguments) {
    struct Case {
        QStringList args;
        QByteArray named;
    };
    // The second case shows an unknown option is refused even after --help, instead of help
    // answering first.
    const Case cases[] = {
        {{"--bogus"}, "bogus"},
        {{"--help", "--bogus"}, "bogus"},
        {{"--listen"}, "--listen"},
        {{"--data"}, "--data"},
        {{"--listen", "127.0.0.1:0", "extra"}, "extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        TempFolder home;
        const ProgramRun run = RunProgramIn(home, BuiltProgram("quaver-directory"), c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2);
        // A refusal writes nothing to standard output; the named word and the --help hint go to
        // standard error only.
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_TRUE(run.err.contains(c.named)) << run.err.constData();
        EXPECT_TRUE(run.err.endsWith("(try quaver-directory --help)\n")) << run.err.constData();
        EXPECT_EQ(EntriesUnder(home.Path()), QStringList());
    }
}
