// emulator-run --dap: a debug adapter on standard input and output, started by an editor.
// The client's launch names a scenario (and optionally an application, stopOnEntry, realTime);
// once it has set its breakpoints the scenario plays as emulator-run plays it (virtual time by
// default), stopping where the client asked. Its PASS line or failure report comes as output,
// its exit status with "exited". In virtual time the run can go back (stepBack,
// reverseContinue) by playing it again from its start to the moment before.
#ifndef DAPMODE_H
#define DAPMODE_H

#include "runoptions.h"
#include "tavrik/em_clock.h"
#include "tavrik/em_debug.h"

class Player;

// Runs the session until the client disconnects or its stream ends; the exit status of the
// last run (0 passed, 1 failed or interrupted, 2 when nothing could be launched).
int debugScenarios(Player &player, const RunOptions &options, const EmulDebugger &debugger,
                   EmulSetClockFunction libraryClock);

#endif // DAPMODE_H
