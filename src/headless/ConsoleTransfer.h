#pragma once
// The console's transfer commands (downloads, abort, resumelater, uploads, browse, files, getfile)
// and its download, upload and files events.
class AppCore;
class TConsole;

void AddTransferCommands(TConsole& console, AppCore& core);
