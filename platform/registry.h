// registry.h — the stand-in of the machine's registry: keys by full path, each holding named
// values in the order they were first written, of type string (REG_SZ) or 32-bit number
// (REG_DWORD). The whole registry is one JSON file under the stand-ins' state folder, written whole
// under a temporary name and renamed, so a reader never sees a half-written registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::platform {

enum RegType : uint32_t { RegSz = 1, RegDword = 4 };

struct RegValue {
  std::string Name;
  RegType Type = RegSz;
  std::string String;  // RegSz
  uint32_t DWord = 0;  // RegDword
};

// The registry's answer for a key that does not exist.
inline const Error ErrRegKeyNotFound =
    Error::Sentinel(ErrorCode::NotFound, "The system cannot find the file specified.");

// Key paths are written "HKEY_LOCAL_MACHINE\SOFTWARE\...", compared case-insensitively.
class Registry {
 public:
  virtual ~Registry() = default;
  // OpenKey checks that the registry is readable and the key exists. The hives' keys down to
  // SOFTWARE\Microsoft\Windows\CurrentVersion and its Uninstall and Run keys exist on every machine.
  [[nodiscard]] virtual Error OpenKey(std::string_view key) = 0;
  // CreateKey creates the key, or opens it when it exists.
  [[nodiscard]] virtual Error CreateKey(std::string_view key) = 0;
  // SetString and SetDWord write one value, replacing one of the same name in place.
  [[nodiscard]] virtual Error SetString(std::string_view key, std::string_view name, std::string_view value) = 0;
  [[nodiscard]] virtual Error SetDWord(std::string_view key, std::string_view name, uint32_t value) = 0;
  // DeleteKey removes a key and its values; ErrRegKeyNotFound when it does not exist.
  [[nodiscard]] virtual Error DeleteKey(std::string_view key) = 0;
  // Values gives a key's values in order; ErrRegKeyNotFound when it does not exist.
  [[nodiscard]] virtual Result<std::vector<RegValue>> Values(std::string_view key) = 0;
};

// LocalRegistry is the machine's registry stand-in.
[[nodiscard]] std::shared_ptr<Registry> LocalRegistry();

}  // namespace vorn::platform
