#include "workerinput.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

struct WorkerInput::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool ended = false;
    bool playing = false;
    std::function<void()> interrupt;
    std::chrono::milliseconds grace;
};

namespace
{

// The exit status of a worker that could not end its file in time: its parent reads none.
constexpr int StuckAtTheEnd = 1;
// The longest request line kept: a file name and its JSON, with room to spare.
constexpr std::size_t MaxLine = 64 * 1024;

} // namespace

WorkerInput::WorkerInput(std::function<void()> interrupt, std::chrono::milliseconds grace)
    : shared_(std::make_shared<Shared>())
{
    shared_->interrupt = std::move(interrupt);
    shared_->grace = grace;
    // Detached: a worker stopped by a signal ends while the thread still waits for input, and
    // ending the process ends the thread.
    std::thread([shared = shared_] { read(shared); }).detach();
}

WorkerInput::~WorkerInput() = default;

std::optional<std::string> WorkerInput::next()
{
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->lines.empty() || shared_->ended; });
    if (shared_->lines.empty())
        return std::nullopt;
    std::string line = std::move(shared_->lines.front());
    shared_->lines.pop_front();
    shared_->playing = true;
    shared_->changed.notify_all();
    return line;
}

void WorkerInput::answered()
{
    const std::lock_guard lock(shared_->mutex);
    shared_->playing = false;
    shared_->changed.notify_all();
}

void WorkerInput::read(const std::shared_ptr<Shared> &shared)
{
    std::string line;
    bool tooLong = false;
    for (char c; std::cin.get(c);) {
        if (c != '\n') {
            // A request names one file: a longer line is no request, and is not kept.
            tooLong = tooLong || line.size() == MaxLine;
            if (!tooLong)
                line += c;
            continue;
        }
        const std::lock_guard lock(shared->mutex);
        shared->lines.push_back(tooLong ? std::string() : std::move(line));
        shared->changed.notify_all();
        line.clear();
        tooLong = false;
    }
    std::unique_lock lock(shared->mutex);
    shared->ended = true;
    shared->changed.notify_all();
    // Every file playing now, or handed out from what was read before the end, ends at once.
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->playing || shared->lines.empty(); });
        if (!shared->playing)
            return;
        shared->interrupt();
        if (!shared->changed.wait_for(lock, shared->grace, [&] { return !shared->playing; })) {
            std::fputs("emulator-run: --worker: the input ended and the file playing did not "
                       "end within its grace (a library call that does not return?); "
                       "exiting\n",
                       stderr);
            std::_Exit(StuckAtTheEnd);
        }
    }
}
