#pragma once
// The console's search commands (search, stop, results, download, web, buy) and the result
// event.
class AppCore;
class TConsole;

void AddSearchCommands(TConsole& console, AppCore& core);
