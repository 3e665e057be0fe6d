// set_options.h — how one document write treats an existing document, its expiry and the extended
// metadata stored beside it.
//
// One options object may be shared by several threads: reads take its read lock, the With…
// operations its write lock. Each With… changes the object itself and returns it, so calls chain;
// a chain as a whole is not atomic.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "utilz/json.h"

namespace vorn::orvel {

enum class SetMode : int {
  Upsert = 0,  // write whether or not the document exists (the default)
  Insert = 1,  // the document must not exist yet
  Update = 2,  // the document must exist already
};

class SetOptions {
 public:
  virtual ~SetOptions() = default;
  // ExtMeta gives the stored extended metadata bytes (empty when none).
  [[nodiscard]] virtual std::string ExtMeta() const = 0;
  [[nodiscard]] virtual bool IsInsert() const = 0;
  [[nodiscard]] virtual SetMode Mode() const = 0;
  // TTL: 0 or negative means the document does not expire.
  [[nodiscard]] virtual std::chrono::nanoseconds TTL() const = 0;
  // WithExtMetaJSON stores the bytes as they are; bytes that are not JSON are left out of the
  // stored record by the write, which still succeeds. Empty bytes clear the metadata.
  virtual SetOptions& WithExtMetaJSON(std::string json) = 0;
  virtual SetOptions& WithMode(SetMode mode) = 0;
  virtual SetOptions& WithTTL(std::chrono::nanoseconds ttl) = 0;

  // WithExtMeta stores the value's JSON form; a value that cannot be encoded changes nothing.
  // nullptr clears the extended metadata.
  template <class T>
  SetOptions& WithExtMeta(const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return WithExtMetaJSON({});
    } else {
      auto text = utilz::EncodeJSON(value);
      if (!text) return *this;
      return WithExtMetaJSON(std::move(*text));
    }
  }
};

using SetOptionsPtr = std::shared_ptr<SetOptions>;

// NewSetOptions gives fresh options: the mode given (upsert by default), no time to live and no
// extended metadata.
[[nodiscard]] SetOptionsPtr NewSetOptions(SetMode mode = SetMode::Upsert);

}  // namespace vorn::orvel
