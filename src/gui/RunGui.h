#pragma once
// Runs the client with its main window.
int RunGui(int argc, char** argv);
