// kestrum-get's stop requests: SIGINT and SIGTERM on Linux, the console's
// control events on Windows. Called by the program's main thread only.
#pragma once

// Takes the stop requests from now on, for this process and the client thread
// that the library starts from it; called once, before the first RequestURL.
void TakeStopSignals();

// Waits up to ms milliseconds for a stop request; returns its signal number
// (SIGINT or SIGTERM), or 0 when none came.
int WaitForStopSignal(long ms);
