// The ways emulator-run runs that only read and print, and start no terminal: the scenario
// files' check (--check), an application's load checks (--check-app) and the JSON Schemas for
// editors and client authors (--print-schema, --print-control-schema).
#ifndef READONLYMODES_H
#define READONLYMODES_H

#include "runoptions.h"

#include <optional>

// The exit status of a read-only mode; null for a mode that starts the terminal.
std::optional<int> runReadOnly(const RunOptions &options);

// Every mistake of every file on stderr, as a run prints them before playing; a summary line
// on stdout. 0 when every file is valid, 2 otherwise.
int checkScenarios(const RunOptions &options);
// The application of --check-app, through the library's check (em_check.h): the library's
// message on stderr, 2, when it would not start; "FILE: loads" on stdout, 0, when it would,
// with a warning on stderr for a line that is not UTF-8. 2 with a line on stderr for a
// library without the check.
int checkApplication(const RunOptions &options);
// The schema asked for, as indented JSON on stdout.
int printSchema(const RunOptions &options);

#endif // READONLYMODES_H
