// A test that hangs inside the library (an endless loop its budget no longer stops) would run
// until CTest's timeout and say nothing but "Timeout". This watchdog, linked into each library
// test program, names the test that has run too long and ends the process with a failure,
// before CTest's timeout (EMUL_TEST_TIMEOUT in CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Seconds a test may run; a third under CTest's timeout, so that the message comes first.
constexpr auto Limit = std::chrono::seconds(20);

class Watchdog : public testing::EmptyTestEventListener
{
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!quit_) {
                  if (running_.empty()) {
                      wake_.wait(lock);
                      continue;
                  }
                  if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout &&
                      !running_.empty() && std::chrono::steady_clock::now() >= deadline_) {
                      std::fprintf(stderr,
                                   "\n%s has run for more than %lld s: it hangs (the library "
                                   "did not return), so it fails here\n",
                                   running_.c_str(), static_cast<long long>(Limit.count()));
                      std::fflush(stderr);
                      std::_Exit(EXIT_FAILURE);
                  }
              }
          })
    {
    }

    ~Watchdog() override
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void OnTestStart(const testing::TestInfo &test) override
    {
        {
            std::lock_guard lock(mutex_);
            running_ = std::string(test.test_suite_name()) + "." + test.name();
            deadline_ = std::chrono::steady_clock::now() + Limit;
        }
        wake_.notify_one();
    }

    void OnTestEnd(const testing::TestInfo &) override
    {
        std::lock_guard lock(mutex_);
        running_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string running_;
    std::chrono::steady_clock::time_point deadline_;
    bool quit_ = false;
    std::thread thread_;
};

// GoogleTest owns its listeners: Append takes the pointer and deletes it at exit.
[[maybe_unused]] const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

} // namespace
