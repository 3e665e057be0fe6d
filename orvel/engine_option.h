// engine_option.h — the option type of the storage engine, for what hands options through to the
// engine without setting them itself (the database's Options::engineOptions). The options and the
// calls that make them are in orvel/engine/tavrine_engine.h.
#pragma once

#include <functional>

namespace vorn::orvel::engine {

struct Options;
using Option = std::function<void(Options&)>;

}  // namespace vorn::orvel::engine
