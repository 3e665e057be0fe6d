// file_funcs.cpp — the local file family (step 5 of the install order).
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan::internal {

void initFileSystemFuncs(jsEngine&, Runtime&) {}

}  // namespace vorn::zeltan::internal
