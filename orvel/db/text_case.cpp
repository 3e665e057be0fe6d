/*
 * Lower-cases a text by passing it straight to utilz::LowerText.
 */
#include "orvel/db/text_case.h"

#include "utilz/utf8.h"

namespace vorn::orvel::db {

std::string lowerText(std::string_view s) { return utilz::LowerText(s); }

}  // namespace vorn::orvel::db
