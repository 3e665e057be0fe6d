// stack_trace.h — the calling task's stack trace and function names, from the program's debug data.
#pragma once

#include <string>

namespace vorn::loglib {

// stackTrace gives one frame a line ("function\n\tfile:line\n"), skipping `skip` frames above
// the caller of stackTrace.
[[nodiscard]] std::string stackTrace(int skip);
// callerName gives the qualified name of the function `skip` frames above the caller of
// callerName (0: that caller itself); empty when unknown.
[[nodiscard]] std::string callerName(int skip);
// qualifiedName reduces a function signature ("void a::b(int) const") to its name ("a::b").
[[nodiscard]] std::string qualifiedName(std::string_view signature);

}  // namespace vorn::loglib
