#include "luaapp.h"

#include "applicationfile.h"
#include "applicationload.h"
#include "codepage1250.h"
#include "firmware.h"
#include "luaarguments.h"
#include "luacoverage.h"
#include "luadebug.h"
#include "luasandbox.h"
#include "luaterminalapi.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace emul
{
namespace
{

constexpr MonoTime ReloadCheckInterval{1000};

// What the reload check compares: a file that was not there has no stamp.
struct FileStamp {
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp &) const = default;
};

std::optional<FileStamp> stampOf(const std::filesystem::path &path)
{
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error)
        return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return FileStamp{written, size};
}

// The application's life: loading its file into a fresh sandbox, the events and timers it
// gets, the look at its file once a second, and the error screen that stops it.
class LuaApplication final : public Application
{
public:
    LuaApplication(Hardware &hardware, const std::string &path, LuaLimits limits,
                   CoverageStore *coverage)
        : hw_(hardware), path_(absolutePath(path)), name_(path_.filename().string()),
          limits_(limits),
          sandbox_(limits), context_{hardware, limits.timers, MonoTime{0}, {}, {}, {}},
          debug_(sandbox_, path_.string())
    {
        if (coverage != nullptr) {
            counter_.emplace(*coverage, path);
            sandbox_.addLineObserver(&*counter_);
        }
        sandbox_.addLineObserver(&debug_);
        context_.printed = [this](lua_State *L, std::string_view text) { debug_.printed(L, text); };
    }
    ~LuaApplication() override { closeState(); }

    LuaApplication(const LuaApplication &) = delete;
    LuaApplication &operator=(const LuaApplication &) = delete;

    void onStart(MonoTime now) override
    {
        sandbox_.startCall();
        context_.now = now;
        sandbox_.setClockStart(now);
        nextCheck_ = now + ReloadCheckInterval;
        stamp_ = stampOf(path_);
        start();
    }

    // Every library call begins here (see Application), so the call's time starts here.
    void onTick(MonoTime now) override
    {
        sandbox_.startCall();
        const MonoTime before = context_.now;
        context_.now = now;
        if (now >= nextCheck_ || now < before) {
            nextCheck_ = now + ReloadCheckInterval;
            if (reloadIfChanged())
                return;
        }
        for (std::size_t i = 0; i < context_.pulseEnds.size(); ++i) {
            auto &pulseEnd = context_.pulseEnds[i];
            if (pulseEnd && now >= *pulseEnd) {
                pulseEnd.reset();
                hw_.setRelay(static_cast<int>(i), false);
            }
        }
        if (context_.timers.anyDue(now))
            runTimers();
        if (wantsClock_) {
            const LocalTime wall = wallNow();
            if (wall != clockSeen_) {
                clockSeen_ = wall;
                if (pushEvent("on_clock"))
                    call(0);
            }
        }
    }

    Due nextDue() const override
    {
        // The look at the file goes on while the error screen stops the application.
        Due due{nextCheck_};
        for (const auto &end : context_.pulseEnds)
            if (end)
                due.atOrBefore(*end);
        if (const std::optional<MonoTime> timer = context_.timers.nextDue())
            due.atOrBefore(*timer);
        due.nextWallSecond = wantsClock_; // false once stopped
        return due;
    }

    void onKey(std::optional<std::uint8_t> code) override
    {
        lua_State *L = sandbox_.state();
        if (L == nullptr)
            return;
        if (!code) {
            // A key text that is not one key code never reaches the application.
            hw_.transmit(Port::Internal, "KEY ? IGNORED");
            return;
        }
        if (!pushEvent("on_key"))
            return;
        lua_pushinteger(L, *code);
        if (Firmware::isCharacter(*code))
            pushText(L, std::string_view(reinterpret_cast<const char *>(&*code), 1), false);
        else
            lua_pushnil(L);
        call(2);
    }

    void onInputs(std::uint8_t previous, std::uint8_t current) override
    {
        for (int i = 0; i < 4 && sandbox_.state() != nullptr; ++i) {
            const bool on = (current >> i) & 1;
            if (((previous >> i) & 1) == on || !pushEvent("on_input"))
                continue;
            lua_pushinteger(sandbox_.state(), i + 1);
            lua_pushboolean(sandbox_.state(), on);
            call(2);
        }
    }

    void onReceive(Port port, std::string_view text, bool cut) override
    {
        if (!pushEvent("on_receive"))
            return;
        lua_State *L = sandbox_.state();
        lua_pushstring(L, luaPortName(port));
        pushText(L, text, false);
        lua_pushboolean(L, cut);
        pushText(L, text, true);
        call(4);
    }

private:
    void start()
    {
        hw_.setOnline(true);
        clockSeen_ = wallNow();
        std::string source;
        if (!readFile(source))
            return;
        // The application's time starts now: reading its file (bounded by its size) is the
        // library's own work, and a busy machine could make it look like most of the call's
        // time (the time counts wall time until its first look at the CPU clock).
        sandbox_.startCall();
        if (!openState())
            return;
        lua_State *L = sandbox_.state();
        if (const std::optional<std::string> problem =
                compileApplication(sandbox_, source, name_)) {
            fail(*problem);
            return;
        }
        debug_.chunkLoaded(L, source);
        if (counter_) {
            counter_->chunkLoaded(L, source);
            // Listing the file's lines is the library's work, not the application's.
            sandbox_.startCall();
        }
        if (!call(0))
            return;
        if (pushEvent("on_start"))
            call(0);
    }

    bool readFile(std::string &source)
    {
        std::string why;
        std::optional<std::string> text = readApplicationFile(path_, &why);
        if (!text) {
            fail("cannot read " + path_.string() + ": " + why);
            return false;
        }
        source = std::move(*text);
        return true;
    }

    bool reloadIfChanged()
    {
        const std::optional<FileStamp> stamp = stampOf(path_);
        // A file that is gone (an editor saving it, perhaps) keeps what runs.
        if (!stamp || stamp == stamp_)
            return false;
        stamp_ = stamp;
        closeState();
        hw_.reset();
        context_.pulseEnds = {};
        hw_.transmit(Port::Internal, "APP RELOAD " + name_);
        start();
        return true;
    }

    // The error screen: the application is stopped until the file changes or the terminal
    // restarts; outputs and relays stay as the application left them.
    void fail(const std::string &text)
    {
        debug_.applicationFailed(text);
        closeState();
        const std::string message = cp1250FromUtf8Leniently(text);
        hw_.transmit(Port::Internal, "APP ERROR " + message);
        Display &display = hw_.display();
        display.clear();
        display.showLine(0, "APPLICATION ERROR");
        for (int row = 1; row < Display::Rows; ++row) {
            const std::size_t at = static_cast<std::size_t>(row - 1) * Display::Columns;
            if (at < message.size())
                display.showLine(row, std::string_view(message).substr(at, Display::Columns));
        }
        display.setCursor(0, 0);
        display.showCursor(false);
        hw_.setOnline(false);
    }

    bool openState()
    {
        if (const std::optional<std::string> why = sandbox_.open(&addGlobals, &context_)) {
            fail(*why);
            return false;
        }
        return true;
    }

    // The application's own globals beside the sandbox's libraries (run protected).
    static int addGlobals(lua_State *L)
    {
        auto *context = static_cast<LuaTerminalContext *>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        LuaTimers::openRegistry(L);
        openTerminalApi(L, *context);
        return 0;
    }

    void closeState()
    {
        if (counter_)
            counter_->stateClosed();
        debug_.stateClosed();
        sandbox_.close();
        context_.timers.clear();
        wantsClock_ = false;
    }

    // Pushes the global event function; false (nothing pushed) when the script has none.
    bool pushEvent(const char *name)
    {
        lua_State *L = sandbox_.state();
        if (L == nullptr)
            return false;
        if (lua_getglobal(L, name) == LUA_TFUNCTION)
            return true;
        lua_pop(L, 1);
        return false;
    }

    // Calls the function below nargs arguments with a fresh budget; false when it failed
    // (the application has then stopped).
    bool call(int nargs)
    {
        if (const std::optional<std::string> error = sandbox_.call(nargs)) {
            fail(*error);
            return false;
        }
        lua_State *L = sandbox_.state();
        wantsClock_ = lua_getglobal(L, "on_clock") == LUA_TFUNCTION;
        lua_pop(L, 1);
        return true;
    }

    void runTimers()
    {
        const std::vector<std::uint64_t> due = context_.timers.due(context_.now);
        // Timers are started while the call is younger than its timer share; the rest stay
        // due and run on the next call, so that many timers cannot keep the caller for long.
        for (const std::uint64_t id : due) {
            lua_State *L = sandbox_.state();
            if (L == nullptr || sandbox_.callTime().elapsed() >= limits_.timerShare)
                return;
            if (context_.timers.take(L, id, context_.now))
                call(0);
        }
    }

    Hardware &hw_;
    const std::filesystem::path path_;
    const std::string name_;
    const LuaLimits limits_;
    LuaSandbox sandbox_;
    LuaTerminalContext context_;
    std::optional<LuaLineCounter> counter_; // with coverage
    LuaDebugSession debug_;

    MonoTime nextCheck_{0};
    std::optional<FileStamp> stamp_;
    bool wantsClock_ = false;
    LocalTime clockSeen_;
};

} // namespace

std::unique_ptr<Application> makeLuaApplication(Hardware &hardware, const std::string &path,
                                                LuaLimits limits, CoverageStore *coverage)
{
    return std::make_unique<LuaApplication>(hardware, path, limits, coverage);
}

std::unique_ptr<Application> makeChosenApplication(Hardware &hardware)
{
    const char *path = std::getenv("EMUL_APP");
    if (path == nullptr || *path == '\0')
        return makeFirmware(hardware);
    CoverageStore &coverage = coverageStore();
    return makeLuaApplication(hardware, path, {}, coverage.counting() ? &coverage : nullptr);
}

} // namespace emul
