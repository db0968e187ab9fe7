// The CPU time accounting of one library call, with clocks the test sets: when it reads the
// thread's CPU clock, what counts toward the limit (the coarse clock's late start, the work
// ahead of a large allocation) and that a spent call stays spent until the next starts.
#include "calltime.h"

#include <gtest/gtest.h>
#include <vector>

namespace emultest
{
namespace
{

using emul::CallTime;
using Duration = CallTime::Duration;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr Duration Limit = milliseconds(100);
constexpr Duration Step = milliseconds(4);

struct TestClocks {
    static inline Duration coarse{};
    static inline Duration cpu{};
    static inline int cpuReads = 0;

    static CallTime::Clocks clocks()
    {
        return {[] { return coarse; }, [] { return Step; },
                [] {
                    ++cpuReads;
                    return cpu;
                }};
    }
};

// One look: the clocks' readings, the work ahead, and whether the call has spent its time.
struct Look {
    Duration coarse;
    Duration cpu;
    Duration ahead;
    bool spent;
};

struct CallTimeCase {
    const char *name;
    std::vector<Look> looks;
    int cpuReads; // in all: the CPU clock is dear to read
};

void PrintTo(const CallTimeCase &c, std::ostream *out)
{
    *out << c.name;
}

class CallTimeAccounting : public ::testing::TestWithParam<CallTimeCase>
{
};

// Every call starts with both clocks at 0 and a limit of 100 ms; the coarse clock steps 4 ms.
TEST_P(CallTimeAccounting, SpendsTheLimitAsCounted)
{
    TestClocks::coarse = TestClocks::cpu = Duration::zero();
    TestClocks::cpuReads = 0;
    CallTime time(Limit, TestClocks::clocks());
    time.start();
    for (std::size_t i = 0; i < GetParam().looks.size(); ++i) {
        const Look &look = GetParam().looks[i];
        TestClocks::coarse = look.coarse;
        TestClocks::cpu = look.cpu;
        EXPECT_EQ(time.spent(look.ahead), look.spent) << "look " << i + 1;
    }
    EXPECT_EQ(TestClocks::cpuReads, GetParam().cpuReads);
}

constexpr Duration ms(long long n)
{
    return milliseconds(n);
}
constexpr Duration None{};
constexpr Duration OneNs = nanoseconds(1);

// At the first CPU reading (coarse 8 ms) the call has used the 8 ms the coarse clock shows
// and the one step it may have started late: 12 ms. It reaches 100 ms when the CPU clock has
// moved 88 ms more; the next look is due at 8 + 88 - 4 = 92 ms on the coarse clock (a step
// early, since that clock may lag).
INSTANTIATE_TEST_SUITE_P(
    Table, CallTimeAccounting,
    ::testing::Values(
        CallTimeCase{"WithinTheFirstLookTheCpuClockIsNotRead", {{ms(7), ms(7), None, false}}, 0},
        CallTimeCase{"TheLateStartCountsAtTheLimit",
                     {{ms(8), ms(8), None, false}, {ms(96), ms(96), None, true}},
                     2},
        CallTimeCase{"TheLateStartCountsJustUnderTheLimit",
                     {{ms(8), ms(8), None, false}, {ms(96), ms(96) - OneNs, None, false}},
                     2},
        CallTimeCase{"TheNextLookComesAStepEarly",
                     {{ms(8), ms(8), None, false}, {ms(92), ms(96), None, true}},
                     2},
        CallTimeCase{"NoLookBeforeTheNextIsDue",
                     {{ms(8), ms(8), None, false}, {ms(92) - OneNs, ms(200), None, false}},
                     1},
        CallTimeCase{"WorkAheadAtTheLimit", {{ms(8), ms(8), ms(88), true}}, 1},
        CallTimeCase{"WorkAheadJustUnderTheLimit", {{ms(8), ms(8), ms(88) - OneNs, false}}, 1},
        // 1 ms on both clocks, a step: 5 ms used, and 95 ms ahead.
        CallTimeCase{"WorkAheadLooksBeforeTheFirstLookIsDue", {{ms(1), ms(1), ms(95), true}}, 1},
        CallTimeCase{
            "ASpentCallStaysSpent", {{ms(8), ms(8), ms(88), true}, {ms(9), ms(9), None, true}}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CallTimeStart, ANewCallStartsWithNothingSpent)
{
    TestClocks::coarse = TestClocks::cpu = Duration::zero();
    CallTime time(Limit, TestClocks::clocks());
    time.start();
    TestClocks::coarse = TestClocks::cpu = ms(8);
    EXPECT_TRUE(time.spent(ms(88)));
    TestClocks::coarse = ms(500);
    TestClocks::cpu = ms(300);
    time.start();
    EXPECT_FALSE(time.spent());
    EXPECT_EQ(time.elapsed(), None);
    // The new call's own first look: 8 ms shown, one step, 88 ms ahead.
    TestClocks::coarse = ms(508);
    TestClocks::cpu = ms(308);
    EXPECT_FALSE(time.spent(ms(88) - OneNs));
    EXPECT_TRUE(time.spent(ms(88)));
}

// A call a debugger stops: the wall and CPU time in between count for nothing, whether the
// CPU clock was read before the stop or not, and elapsed() leaves it out too.
struct SuspendCase {
    const char *name;
    Duration before; // on both clocks when the stop begins (from 0)
    Duration paused; // on both clocks while stopped
    Duration after;  // on both clocks after it, up to the look
    bool spent;      // at that look, 88 ms ahead of it
};

void PrintTo(const SuspendCase &c, std::ostream *out)
{
    *out << c.name;
}

class CallTimeSuspended : public ::testing::TestWithParam<SuspendCase>
{
};

TEST_P(CallTimeSuspended, LeavesOutTheTimeStopped)
{
    const SuspendCase &c = GetParam();
    TestClocks::coarse = TestClocks::cpu = Duration::zero();
    CallTime time(Limit, TestClocks::clocks());
    time.start();
    TestClocks::coarse = TestClocks::cpu = c.before;
    EXPECT_FALSE(time.spent());
    time.suspend();
    TestClocks::coarse = TestClocks::cpu = c.before + c.paused;
    time.resume();
    TestClocks::coarse = TestClocks::cpu = c.before + c.paused + c.after;
    EXPECT_EQ(time.elapsed(), c.before + c.after);
    EXPECT_EQ(time.spent(ms(88)), c.spent);
}

// At a look 8 ms into the call's own time, with one step for the late start, 12 ms are used:
// 88 ms ahead reaches the limit, 88 ms less a nanosecond does not (see the table above).
INSTANTIATE_TEST_SUITE_P(
    Stops, CallTimeSuspended,
    ::testing::Values(SuspendCase{"StoppedBeforeTheFirstLook", ms(2), ms(500), ms(6), true},
                      SuspendCase{"StoppedAfterTheFirstLook", ms(8), ms(500), ms(0), true},
                      SuspendCase{"AStopLongerThanTheLimitAloneSpendsNothing", ms(2), ms(5000),
                                  ms(1), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CallTimeSuspendedLook, TheFirstLookStaysDueInTheCallsOwnTime)
{
    TestClocks::coarse = TestClocks::cpu = Duration::zero();
    TestClocks::cpuReads = 0;
    CallTime time(Limit, TestClocks::clocks());
    time.start();
    TestClocks::coarse = TestClocks::cpu = ms(2);
    time.suspend();
    TestClocks::coarse = TestClocks::cpu = ms(502);
    time.resume();
    const int readsAtResume = TestClocks::cpuReads;
    // 7 ms of the call's own time: the first look is not due yet.
    TestClocks::coarse = TestClocks::cpu = ms(507);
    EXPECT_FALSE(time.spent());
    EXPECT_EQ(TestClocks::cpuReads, readsAtResume);
}

TEST(CallTimeSuspendedCpu, CpuTimeWhileStoppedIsLeftOut)
{
    TestClocks::coarse = TestClocks::cpu = Duration::zero();
    CallTime time(Limit, TestClocks::clocks());
    time.start();
    // The CPU clock read before the stop: 12 ms used.
    TestClocks::coarse = TestClocks::cpu = ms(8);
    EXPECT_FALSE(time.spent());
    time.suspend();
    // 400 ms of the host's own work while stopped.
    TestClocks::coarse = TestClocks::cpu = ms(408);
    time.resume();
    EXPECT_FALSE(time.spent(ms(88) - OneNs));
    EXPECT_TRUE(time.spent(ms(88)));
}

} // namespace
} // namespace emultest
