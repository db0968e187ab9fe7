// A -j worker's standard input, the requests of the program that started it, read on a
// thread of its own so that its end is seen while a file plays. The input ends when that
// program has ended (killed, or its CI job cancelled: on Linux the parent-death signal ends
// the worker first) or is stopping the run. The file then ends as interrupted, as on SIGTERM;
// a worker that cannot end it within the grace (a library call that never returns) exits at
// once from the reading thread.
#ifndef WORKERINPUT_H
#define WORKERINPUT_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class WorkerInput
{
public:
    // interrupt is called on the reading thread when the input ends while a file plays: it
    // must only post to the thread that plays.
    WorkerInput(std::function<void()> interrupt, std::chrono::milliseconds grace);
    ~WorkerInput();
    WorkerInput(const WorkerInput &) = delete;
    WorkerInput &operator=(const WorkerInput &) = delete;

    // Waits for the next request line and counts its file as playing until answered();
    // nullopt at the end of the input.
    std::optional<std::string> next();
    // The file handed out by next() is played; call before its answer is written.
    void answered();

private:
    struct Shared;
    static void read(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> shared_;
};

#endif // WORKERINPUT_H
