/*
 * Rethrows the captured exception so that its type selects the handler that builds the error.
 */
#include "utilz/fault.h"

#include <string>

namespace vorn::utilz {

Error ConvertRecoverToError(std::exception_ptr fault) {
  if (!fault) return {};
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e;
  } catch (const std::string& s) {
    return Error::New(s);
  } catch (const char* s) {
    // A thrown const char* may be null, which cannot be read as text.
    return Error::New(s ? s : "");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown fault");
  }
}

}  // namespace vorn::utilz
