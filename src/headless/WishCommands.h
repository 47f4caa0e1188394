#pragma once
// The console's wishlist: wish add / remove / set, wishes, and the wishhit event.
class AppCore;
class TConsole;

void AddWishCommands(TConsole& console, AppCore& core);
