// validation.h — the field-keyed error that record validation returns, the field checker that
// builds it, and the stored form of an address allow list.
//
// A ValidationError travels as a vorn::Error whose text is the JSON object of its map (keys in
// ascending order); callers that want the fields find it with As<ValidationError>(err), also
// through a wrap. The stored IPNetList is a plain list of entries with notes, unchecked; the
// address set that answers "is this address allowed" is utilz::IPNetList, a different type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "utilz/json.h"

namespace vorn::cfg {

struct ValidationError {
  // field name to message; absent until the first message is added
  std::optional<std::map<std::string, std::string>> Errors;

  // AddError sets the field's message, replacing an earlier one.
  void AddError(std::string field, std::string message);
  // Error gives the JSON text of the map alone ("null" before any message).
  [[nodiscard]] std::string Error() const;
  // AsError wraps the value into an error whose text is Error().
  [[nodiscard]] vorn::Error AsError() const;
  [[nodiscard]] bool Empty() const { return !Errors || Errors->empty(); }

  static auto JsonFields() { return utilz::Fields(utilz::Field("errors", &ValidationError::Errors)); }
};

// FieldFailures is what the field checker reports: per failing field, in first-failure order,
// the field's messages in the order of the checks.
using FieldFailures = std::vector<std::pair<std::string, std::vector<std::string>>>;

// FieldChecker collects failures of record checks, one call per check.
class FieldChecker {
 public:
  // Check records message under field when ok is false.
  void Check(std::string_view field, bool ok, std::string message);
  [[nodiscard]] const FieldFailures& Failures() const { return failures_; }

 private:
  FieldFailures failures_;
};

// ValidatorToValidationError gives no error for no failure, else a ValidationError whose
// fields hold their messages joined with ", ".
[[nodiscard]] Error ValidatorToValidationError(const FieldFailures& failures);

struct IPNetListItem {
  std::string ipOrNetwork;
  std::string notes;
  friend bool operator==(const IPNetListItem&, const IPNetListItem&) = default;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("ipOrNetwork", &IPNetListItem::ipOrNetwork), Field("notes", &IPNetListItem::notes));
  }
};

// IPNetList is stored as a JSON array of items.
struct IPNetList {
  std::vector<IPNetListItem> items;

  [[nodiscard]] size_t Len() const { return items.size(); }
  // Add gives the list with one item appended, unchecked.
  [[nodiscard]] IPNetList Add(std::string ipOrNetwork, std::string notes) const;
  // Remove gives a new list without every item whose ipOrNetwork equals the text exactly.
  [[nodiscard]] IPNetList Remove(std::string_view ipOrNetwork) const;
  // Addresses gives the ipOrNetwork texts in order (the list's IPNetList operation).
  [[nodiscard]] std::vector<std::string> Addresses() const;
  friend bool operator==(const IPNetList&, const IPNetList&) = default;
};

}  // namespace vorn::cfg

namespace vorn::utilz {
template <>
struct JsonCodec<cfg::IPNetList> {
  static void Encode(JsonWriter& w, const cfg::IPNetList& l) { detail::Encode(w, l.items); }
  static void Decode(JsonReader& r, cfg::IPNetList& l) { detail::Decode(r, l.items); }
};
}  // namespace vorn::utilz
