#pragma once
// The program's name and version (the window's caption, the about box, the version check and
// the --version of both programs) and the maker's addresses.
namespace ProgramInfo {
inline constexpr const char* Name = "Orlo's Quaver";
inline constexpr const char* Version = "4.0";
inline constexpr const char* Caption = "Orlo's Quaver 4.0";
// The directory server, which also serves the maker's web pages, when Quaver.dat names none.
inline constexpr const char* DefaultServerAddress = "http://127.0.0.1:8040";
inline constexpr const char* SupportMail = "mailto:support@quaver.example";
} // namespace ProgramInfo
