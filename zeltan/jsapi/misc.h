// misc.h — bodies of the miscellaneous and process script globals, as plain C++.
//
// Each body writes its own log lines through the run's RunLog under the global's name and answers
// a plain value; the engine converts arguments and results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"
#include "utilz/files.h"
#include "zeltan/jsapi/run_log.h"

namespace vorn::jsapi {

// ---- identifiers -----------------------------------------------------------------------------

// shortUID: 27 base-62 characters of (seconds since the epoch - 1,400,000,000, 32-bit big-endian)
// followed by 16 random bytes; later seconds sort after earlier ones as plain text.
[[nodiscard]] std::string shortUID();
// shortUIDAt is shortUID for a given time (tests).
[[nodiscard]] std::string shortUIDAt(TimePoint t);
// longUID: two short identifiers joined (54 characters).
[[nodiscard]] std::string longUID();
// uuidV4: a random version-4 UUID in its 36-character lower-case form.
[[nodiscard]] std::string uuidV4();

// localFileExists: the path is not empty and names an existing entry that is not a folder (links
// followed).
[[nodiscard]] bool localFileExists(const std::string& path);

// ---- numbers and sleeping ------------------------------------------------------------------------

// NumToStrPad formats like "%0*d": zero-padded to at least width characters with the sign counted;
// a negative width pads with spaces on the right to its absolute value. Widths beyond a million
// are taken as a million.
[[nodiscard]] std::string NumToStrPad(int64_t number, int64_t width);
[[nodiscard]] std::string numToStrPad(const RunLog& log, int64_t number, int64_t width);

// SleepPlan is how Sleep cuts a time: below 500 ms one piece, else ms/200 pieces of ms/n each.
struct SleepPlan {
  int64_t pieces = 0;
  int64_t pieceMs = 0;
};
[[nodiscard]] SleepPlan PlanSleep(int64_t ms);
// smartSleep sleeps by the plan, ending early once the deadline lies in the past or ctx has ended;
// false for ms <= 0.
bool smartSleep(const RunLog& log, int64_t ms, TimePoint deadline, const Context& ctx);

// ---- processes ------------------------------------------------------------------------------

// SplitCommandLine finds the tokens of a command line: runs of characters that are neither white
// space nor quotes, and double- or single-quoted parts with their quotes; a quote without a
// closing partner separates tokens and is dropped. Double quotes at either end of each token are
// then removed; single quotes stay.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view line);

// run starts the program and waits for it (output discarded); true on exit code 0. At the end of
// runCtx (the run's deadline) the program is stopped: terminated, then its process group killed
// after a short grace.
bool run(const RunLog& log, const Context& runCtx, const std::string& commandLine);
// runAsync starts the program and returns at once; a waiter task logs a failed end.
bool runAsync(const RunLog& log, const std::string& commandLine);
// runCapture starts the program, waits, and gives what it wrote to standard output and error.
std::string runCapture(const RunLog& log, const Context& runCtx, const std::string& commandLine);

// ---- paths --------------------------------------------------------------------------------

// ExtractPath: everything before the last separator, cleaned, volume kept; "." without a separator.
[[nodiscard]] std::string ExtractPath(std::string_view path, utilz::PathStyle style = utilz::kHostPathStyle);
// ExtractName: the last element after trailing separators go and the volume is dropped; "." for
// the empty path; the separator alone for a path of separators.
[[nodiscard]] std::string ExtractName(std::string_view path, utilz::PathStyle style = utilz::kHostPathStyle);
// ExtractExt: from the last "." of the last element to the end; empty when the element has none.
[[nodiscard]] std::string ExtractExt(std::string_view path, utilz::PathStyle style = utilz::kHostPathStyle);

std::string extractPath(const RunLog& log, const std::string& path);
std::string extractName(const RunLog& log, const std::string& path);
std::string extractExt(const RunLog& log, const std::string& path);

}  // namespace vorn::jsapi
