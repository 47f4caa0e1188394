#pragma once
// The console's search commands (search, stop, results) and the events of the peer port
// (result, message).
class AppCore;
class TConsole;

void AddSearchCommands(TConsole& console, AppCore& core);
