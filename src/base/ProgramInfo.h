#pragma once
// The program's name and version: the window's caption, the about box, the version check and
// the --version of both programs.
namespace ProgramInfo {
inline constexpr const char* Name = "Orlo's Quaver";
inline constexpr const char* Version = "4.0";
inline constexpr const char* Caption = "Orlo's Quaver 4.0";
} // namespace ProgramInfo
