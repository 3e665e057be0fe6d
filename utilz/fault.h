// fault.h — turning a caught exception into an error value.
#pragma once

#include <exception>

#include "base/error.h"

namespace vorn::utilz {

// ConvertRecoverToError gives the error for a caught fault: a thrown Error comes back unchanged, a
// thrown text (std::string, const char*) becomes an error with that text, a std::exception an error
// with its what() text, anything else "unknown fault"; no fault (null) gives no error.
[[nodiscard]] Error ConvertRecoverToError(std::exception_ptr fault);

}  // namespace vorn::utilz
