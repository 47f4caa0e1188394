/*
 * Checks the conversion both ways between native slash-separated paths and the backslash-separated
 * wire form, and which file names may be shared.
 */
#include "library/WirePath.h"

#include <gtest/gtest.h>

namespace {

TEST(WirePath, NativeAndWireForms) {
    const std::pair<QString, QByteArray> cases[] = {
        {"/home/ann/Music/a.mp3", "\\home\\ann\\Music\\a.mp3"},
        {"/home/ann/Music/", "\\home\\ann\\Music\\"},
        {QString::fromUtf8("/m/Caf\xC3\xA9 del Mar/x.mp3"), "\\m\\Caf\xC3\xA9 del Mar\\x.mp3"},
        {"relative/b.mp3", "relative\\b.mp3"},
        {"", ""},
    };
    // Each pair must convert in both directions. UTF-8 bytes, spaces, relative paths, a trailing
    // separator and the empty path all pass through unchanged apart from the separators.
    for (const auto& [native, wire] : cases) {
        EXPECT_EQ(NativeToWire(native), wire) << native.toStdString();
        EXPECT_EQ(WireToNative(wire), native) << native.toStdString();
    }
}

TEST(WirePath, ShareableNames) {
    const std::pair<QByteArray, bool> cases[] = {
        {"Help.mp3", true},         {"Caf\xC3\xA9.mp3", true}, {"a b - c (1999).mp3", true},
        {"back\\slash.mp3", false}, {"tab\t.mp3", false},      {"cr\r.mp3", false},
        {"lf\n.mp3", false},
    };
    // Backslash, tab, CR and LF in a name make it unshareable; spaces, parentheses and non-ASCII
    // bytes do not.
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(IsShareableName(name), ok) << name.constData();
}

} // namespace
