/*
 * Collects failed record checks per field and turns them into one typed error whose text is JSON.
 * A FieldChecker gathers the messages, ValidatorToValidationError joins them per field, and
 * AsError wraps the result. The address list methods return changed copies and leave the original
 * alone.
 */
#include "vornd/cfg/validation.h"

namespace vorn::cfg {

void ValidationError::AddError(std::string field, std::string message) {
  if (!Errors) Errors.emplace();
  (*Errors)[std::move(field)] = std::move(message);
}

std::string ValidationError::Error() const {
  auto text = utilz::EncodeJSON(Errors);
  if (!text) return text.error().Message();
  return *text;
}

vorn::Error ValidationError::AsError() const { return vorn::Error::Typed(ErrorCode::Invalid, *this, Error()); }

void FieldChecker::Check(std::string_view field, bool ok, std::string message) {
  if (ok) return;
  // A linear search over a vector keeps fields in first-failure order, which a map would lose.
  for (auto& [name, msgs] : failures_)
    if (name == field) {
      msgs.push_back(std::move(message));
      return;
    }
  failures_.emplace_back(std::string(field), std::vector<std::string>{std::move(message)});
}

Error ValidatorToValidationError(const FieldFailures& failures) {
  if (failures.empty()) return {};
  ValidationError v;
  for (const auto& [field, msgs] : failures) {
    // Messages "too short" and "bad character" for one field become "too short, bad character";
    // joining comes first because AddError would overwrite the earlier message.
    std::string joined;
    for (const auto& m : msgs) {
      if (!joined.empty()) joined += ", ";
      joined += m;
    }
    v.AddError(field, joined);
  }
  return v.AsError();
}

IPNetList IPNetList::Add(std::string ipOrNetwork, std::string notes) const {
  IPNetList out = *this;
  out.items.push_back({std::move(ipOrNetwork), std::move(notes)});
  return out;
}

IPNetList IPNetList::Remove(std::string_view ipOrNetwork) const {
  IPNetList out;
  for (const auto& it : items)
    if (it.ipOrNetwork != ipOrNetwork) out.items.push_back(it);
  return out;
}

std::vector<std::string> IPNetList::Addresses() const {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(it.ipOrNetwork);
  return out;
}

}  // namespace vorn::cfg
