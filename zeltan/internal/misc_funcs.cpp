// misc_funcs.cpp — the miscellaneous family (step 10 of the install order).
#include "base/format.h"
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal {

void initMiscellaneousFuncs(jsEngine&, Runtime& rt) {
  rt.SetFunction("Exit", [](Args& a) -> Value { return a.Exit(a.IsNullish(0) ? 0 : a.Int(0)); });
}

}  // namespace vorn::zeltan::internal
