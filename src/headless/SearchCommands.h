#pragma once
// The console's search commands (search, stop, results, download, web, buy) and the result
// event.
#include <QString>

class AppCore;
class TConsole;

void AddSearchCommands(TConsole& console, AppCore& core);

// The filter fields of search and wish: the index of the choice whose value is given, -1 (and
// *ok false) when no choice has it. An empty field means the stored choice.
int ConsoleChoiceIndex(const QString& field, int stored, int (*valueOf)(int), int count, bool* ok);
// The same for the speed filter, whose value is its index.
int ConsoleSpeedIndex(const QString& field, int stored, bool* ok);
// What a refused filter field is answered with: every choice there is.
QString ConsoleChoicesText(bool withMaxResults);
