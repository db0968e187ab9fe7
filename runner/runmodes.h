// The three ways emulator-run runs, once main has set up its terminal (the player), its port
// links and its control link: playing the scenario files (one by one, or in -j workers),
// serving the terminal to host software, and the worker side of -j. Each returns the exit
// status.
#ifndef RUNMODES_H
#define RUNMODES_H

#include "runoptions.h"

#include <functional>

class ControlLink;
class Player;
class PortLinks;

// The scenario files of options, in order, each on a freshly started terminal; the time line
// and the links first, a line per scenario, the summary and the JUnit file at the end.
int playScenarios(Player &player, const PortLinks &links, const ControlLink &control,
                  const RunOptions &options);
// The lines handed to a served terminal on its ports (from hosts and control clients) and the
// lines it transmitted.
struct PortTraffic {
    qint64 linesIn = 0;
    qint64 linesOut = 0;
};

// The terminal until SIGINT or SIGTERM: the links, then "Serving...", and "Ready" once the
// terminal is first online. One of a fleet's terminals (traffic given) prints
// "Figures: IN OUT" at its end, for the fleet.
int serve(Player &player, const PortLinks &links, const ControlLink &control,
          const PortTraffic *traffic = nullptr);
// The worker side of -j: plays the files its standard input names, one after another, each on
// a freshly started terminal, and answers each on standard output. Ends at the end of its
// input, or after a file that a signal interrupted.
// beforeAnswer, if given, runs after each file, before its answer.
int work(Player &player, const std::function<void()> &beforeAnswer = {});

#endif // RUNMODES_H
