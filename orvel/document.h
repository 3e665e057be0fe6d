// document.h — a stored document: its JSON body and the metadata kept beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "utilz/json.h"

namespace vorn::orvel {

struct DocumentMetadata {
  int64_t Timestamp = 0;    // "ts": Unix nanoseconds of the write
  int64_t Expiration = 0;   // "exp": Unix nanoseconds of the expiry; 0 never expires
  utilz::RawJSON Extended;  // "ext": caller-defined metadata, any JSON value
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("ts", &DocumentMetadata::Timestamp),
                         Field("exp", &DocumentMetadata::Expiration, utilz::OmitEmpty),
                         Field("ext", &DocumentMetadata::Extended, utilz::OmitEmpty));
  }
};

class Document {
 public:
  virtual ~Document() = default;
  // Expired: the expiry is set and lies before the present nanosecond.
  [[nodiscard]] virtual bool Expired() const = 0;
  // Export gives the stored record; empty when it cannot be encoded.
  [[nodiscard]] virtual std::string Export() const = 0;
  // ExportPretty and JSONPretty indent the record and the body by two spaces a level; empty
  // when the text cannot be encoded or indented.
  [[nodiscard]] virtual std::string ExportPretty() const = 0;
  [[nodiscard]] virtual std::string JSONPretty() const = 0;
  [[nodiscard]] virtual const std::string& ExtendedMetadata() const = 0;
  // ID gives the body's top-level "_id" as text ("" for null or none).
  [[nodiscard]] virtual std::string ID() const = 0;
  [[nodiscard]] virtual const std::string& JSON() const = 0;
  [[nodiscard]] virtual std::string JSONStringOrEllipsis(int n) const = 0;
  // Map decodes the body afresh; an empty object when it does not decode.
  [[nodiscard]] virtual utilz::JsonObject Map() const = 0;
  [[nodiscard]] virtual DocumentMetadata Metadata() const = 0;
  virtual void ReTimestamp() = 0;
  virtual void ReplaceJSON(std::string body) = 0;
  virtual void ReplaceMetadata(DocumentMetadata meta) = 0;
  // SetExtendedJSON keeps the bytes when they are valid JSON; else "invalid JSON".
  virtual Error SetExtendedJSON(std::string json) = 0;
};

// Decode decodes a document's body into a target with the common JSON decoder.
template <class T>
[[nodiscard]] Error Decode(const Document& doc, T& target) {
  return utilz::DecodeJSON(doc.JSON(), target);
}

}  // namespace vorn::orvel
