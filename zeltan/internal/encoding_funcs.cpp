// encoding_funcs.cpp — the encoding family (step 13 of the install order).
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal {

void initEncodingFuncs(jsEngine&, Runtime&) {}

}  // namespace vorn::zeltan::internal
