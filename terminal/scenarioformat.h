// The words of a scenario file: each mapping's keys, in the order messages list them, each
// with the sentence docs/scenarios.md gives it. The file check takes its known keys from
// here and the JSON Schema (scenarioschema.h) is made from here, so that the two cannot
// disagree; a control request's expect and send arguments are the same mappings.
#ifndef SCENARIOFORMAT_H
#define SCENARIOFORMAT_H

#include <span>

struct FormatKey {
    const char *name;
    const char *description; // Markdown, as in the docs
};

// The sentences of the matchers, which the display part and a port's line share.
#define TAVRIK_EQUALS_TEXT "The line equals this text exactly."
#define TAVRIK_CONTAINS_TEXT "The line contains this text."
#define TAVRIK_MATCHES_TEXT                                                                        \
    "The line matches this regular expression (RE2's syntax, at most 2048 characters), "           \
    "searched anywhere in the line unless anchored with `^`/`$`."

// A scenario file's own keys.
inline constexpr FormatKey ScenarioKeys[] = {
    {"name", "The scenario's name in the reports; the file's name when left out."},
    {"timeout", "The limit for the whole scenario (default 60s)."},
    {"clock", "The wall clock's local start in virtual time, `YYYY-MM-DDTHH:MM:SS`: a date and "
              "time that exists in the time zone, years 0001-9999 (default "
              "`2026-01-01T08:00:00`)."},
    {"app", "The terminal application it runs: a Lua file, relative to the scenario file; it "
            "wins over `--app`."},
    {"steps", "The steps, played in order, each doing one thing."},
};

// The kinds of step, in the order of Step::Kind.
inline constexpr FormatKey StepKeys[] = {
    {"type", "Each character as a typed key, through the panel's key rules: its code page 1250 "
             "byte, one key text each. A character the panel would not send (Tab, other control "
             "characters) or one without a byte in code page 1250 makes the file invalid."},
    {"key", "A named key as the panel sends it (Enter 13, Backspace 8, Escape 27, "
            "Up/Down/Left/Right 210-213, F1-F4 200-203, F8 222, F9 220; names in any case), or "
            "any code 1-255 handed over as it is."},
    {"send", "`DataSendToPort` on `com1`, `com2` or `int`, the text exactly as given (no line "
             "end)."},
    {"inputs", "`SetPinState` with those inputs (1-4) on and all others off."},
    {"wait", "Lets the duration pass (`250ms`, `2s`, `1.5s`, `2m`)."},
    {"expect", "Holds when all of its parts hold at one tick; checked every tick until it holds "
               "or `within` (default 1s) runs out."},
    {"line", "Changes the conditions of a port's line (its speed, delay, lost and damaged bytes) "
             "or hangs it up, at once: see [Line conditions](links.md#line-conditions). The port "
             "needs a link; a run without one fails at the step."},
};

// A line step's mapping (and the control link's line request): the port and one action.
inline constexpr FormatKey LineKeys[] = {
    {"port", "The port whose line changes: `com1`, `com2` or `int`."},
    {"set", "These conditions and no others, as a mapping of the names and values a LINK takes: "
            "`{baud: 1200, delay: 50ms, rx.loss: 0.01}`."},
    {"change", "These conditions changed, the others kept; a mapping as for `set`."},
    {"clear", "`true`: no conditions from now on."},
    {"hangup", "`true`: the line hangs up now, and its client is dropped."},
};

// A send step's mapping (and the control link's send request).
inline constexpr FormatKey SendKeys[] = {
    {"port", "The port the text arrives on: `com1`, `com2` or `int`."},
    {"text", "The text, exactly as given (no line end), in characters of code page 1250."},
};

// An expect step's mapping (and the control link's expect request): its parts, then how long
// it may take and its name.
inline constexpr FormatKey ExpectationKeys[] = {
    {"display", "That line, without its trailing blanks (and without the blinking cursor mark), "
                "equals T, contains T, or matches the regular expression T (RE2's syntax, see "
                "below; searched anywhere in the line unless anchored with `^`/`$`). Without "
                "`line`: any of the four lines. A list of such mappings: each of them."},
    {"lamp", "Each lamp (`online`, `out1`-`out4`, `relay1`, `relay2`) is on or off."},
    {"port", "A line transmitted on that port since the previous `expect` that matched on it "
             "(or since the start) matches. The lines are those the panel's log would show. A "
             "matched line and the lines before it are not matched again, so two `expect`s of "
             "`OK` need two `OK` lines."},
    {"cursor", "The cursor is there (any of the three may be left out). A cursor the library "
               "reports outside the display matches no row and column."},
    {"within", "How long the expectation may take to hold (default 1s)."},
    {"name", "The expectation's name in the report."},
};
// The parts an expectation needs at least one of: the keys before within.
inline constexpr std::span<const FormatKey> ExpectationParts{ExpectationKeys, 4};

// A display part's mapping.
inline constexpr FormatKey DisplayKeys[] = {
    {"line", "The display line, 0-3; without it, any of the four lines."},
    {"equals", TAVRIK_EQUALS_TEXT},
    {"contains", TAVRIK_CONTAINS_TEXT},
    {"matches", TAVRIK_MATCHES_TEXT},
};

// How a text is matched: exactly one of these, in a display part or for a port's line.
inline constexpr FormatKey MatcherKeys[] = {
    {"equals", TAVRIK_EQUALS_TEXT},
    {"contains", TAVRIK_CONTAINS_TEXT},
    {"matches", TAVRIK_MATCHES_TEXT},
};

// A cursor part's mapping.
inline constexpr FormatKey CursorKeys[] = {
    {"row", "The cursor's row, 0-3."},
    {"column", "The cursor's column, 0-19."},
    {"shown", "Whether the cursor is shown: `on` or `off`."},
};

#undef TAVRIK_EQUALS_TEXT
#undef TAVRIK_CONTAINS_TEXT
#undef TAVRIK_MATCHES_TEXT

// The form of a duration: a number, a fraction allowed, and its unit (after blanks at either
// end are dropped). A regular expression that ECMAScript, PCRE and Python read alike.
inline constexpr char DurationForm[] = "^([0-9]+(?:\\.[0-9]+)?)\\s*(ms|s|m)$";
// The form of a clock key's date and time, checked as a real local moment afterwards.
inline constexpr char ClockForm[] = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$";

#endif // SCENARIOFORMAT_H
