#pragma once
// Runs the client's services without a window, driven by line commands on stdin.
int RunHeadless(int argc, char** argv);
