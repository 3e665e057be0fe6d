// text_case.h — the one lower-casing of texts in the database.
//
// Text fields compare without regard to letter case by lower-casing both sides with lowerText.
// Every place that folds case must call this function and no other: the condition evaluator does,
// and the keys of text indices must too, or a text index would hold keys that its own queries
// never meet.
#pragma once

#include <string>
#include <string_view>

namespace vorn::orvel::db {

// lowerText maps every character of a UTF-8 text to its Unicode simple lower case (one character
// to one character, no context rules); bytes that are not valid UTF-8 stay as they are.
[[nodiscard]] std::string lowerText(std::string_view s);

}  // namespace vorn::orvel::db
