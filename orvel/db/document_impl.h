// document_impl.h — the stored document record "d" 0x1F collection 0x1F ID → {"meta":…,"doc":…}.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "orvel/db/json_path.h"
#include "orvel/document.h"
#include "orvel/uid.h"

namespace vorn::orvel::db {

class document final : public Document {
 public:
  document() = default;
  document(DocumentMetadata meta, std::string body) : meta_(std::move(meta)), body_(std::move(body)) {}

  bool Expired() const override;
  std::string Export() const override;
  std::string ExportPretty() const override;
  std::string JSONPretty() const override;
  const std::string& ExtendedMetadata() const override { return meta_.Extended.text; }
  std::string ID() const override;
  const std::string& JSON() const override { return body_; }
  std::string JSONStringOrEllipsis(int n) const override;
  utilz::JsonObject Map() const override;
  DocumentMetadata Metadata() const override { return meta_; }
  void ReTimestamp() override;
  void ReplaceJSON(std::string body) override;
  void ReplaceMetadata(DocumentMetadata meta) override { meta_ = std::move(meta); }
  Error SetExtendedJSON(std::string json) override;

  // The body decoded at read time, when the document was made with its map.
  [[nodiscard]] const std::optional<utilz::JsonObject>& mapCache() const { return mapCache_; }
  void setMapCache(utilz::JsonObject m) { mapCache_ = std::move(m); }
  // markBodyChecked tells Export that the body has been checked as valid JSON, so that a body
  // already in compact form is copied into the record without a second check.
  void markBodyChecked() { bodyChecked_ = true; }
  // Field finds the value at a dotted path of the body; it views the body, so it is valid until
  // the body is replaced.
  [[nodiscard]] JsonPathValue Field(std::string_view path) const { return jsonPathGet(body_, path); }

 private:
  DocumentMetadata meta_;
  std::string body_;
  std::optional<utilz::JsonObject> mapCache_;
  bool bodyChecked_ = false;
};

// preparedBody is what the write path needs of a body, read in one pass: its ID and its
// top-level members, from which the index keys are encoded.
struct preparedBody {
  std::string id;
  utilz::JsonObject members;
};
// surelyValidJSON is a quick scan that says true only for a text the full JSON check accepts too:
// plain ASCII strings, numbers that surely fit a double, modest nesting. False means "not sure".
[[nodiscard]] bool surelyValidJSON(std::string_view text);
// prepareBody reads a valid JSON object whose first "_id" member is a non-empty string once.
// Anything else gives nullopt and is left to the full ID completion, which reports or mends it.
[[nodiscard]] std::optional<preparedBody> prepareBody(std::string_view body);

// wrapInDoc builds a new document from a body: an "_id" that is not a non-empty string gets a
// generated ID (or fails when failOnMissingID), the time stamp is now and the expiry now + ttl.
[[nodiscard]] Result<std::unique_ptr<document>> wrapInDoc(std::string body, std::chrono::nanoseconds ttl,
                                                          bool failOnMissingID, const UIDGenerator& gen);
// wrapJSONInDoc checks that the body is valid JSON first ("invalid JSON").
[[nodiscard]] Result<std::unique_ptr<document>> wrapJSONInDoc(std::string body, std::chrono::nanoseconds ttl,
                                                              bool failOnMissingID, const UIDGenerator& gen);
// stampedDocument builds a new document from a valid body that already carries its ID: the time
// stamp is now and the expiry now + ttl (none for ttl <= 0).
[[nodiscard]] std::unique_ptr<document> stampedDocument(std::string body, std::chrono::nanoseconds ttl);
// decodeMembers decodes only the named top-level members of a stored body and steps over the
// others; stored bodies were checked as JSON when written. A member named twice keeps its last
// value, as a whole decode does.
[[nodiscard]] utilz::JsonObject decodeMembers(std::string_view body, const std::set<std::string, std::less<>>& names);

// NewDocumentFromRawBytes reads a stored record; the body stays as it stands in the record.
[[nodiscard]] Result<std::unique_ptr<document>> NewDocumentFromRawBytes(std::string_view record);
// newDocumentAndMapFromRawBytes reads a record and decodes its body once ("missing document body"
// when there is none).
[[nodiscard]] Result<std::unique_ptr<document>> newDocumentAndMapFromRawBytes(std::string_view record);

// setIDInBody sets the top-level "_id" of a JSON object: an existing member keeps its place, a
// new one is appended as the last member.
[[nodiscard]] Error setIDInBody(std::string& body, const std::string& id);
[[nodiscard]] bool isValidJSON(std::string_view text);

// extractIDFromJSON finds a top-level "_id" holding a non-empty string.
[[nodiscard]] std::optional<std::string> extractIDFromJSON(std::string_view body);
// indentJSON indents valid JSON by two spaces a level, one member or element a line and one
// space after each colon; empty objects and lists stay "{}" and "[]". Empty for invalid JSON.
[[nodiscard]] std::string indentJSON(std::string_view json);

// extractDocumentID gives everything after the second 0x1F of a document key ("" with fewer).
[[nodiscard]] std::string extractDocumentID(std::string_view key);

}  // namespace vorn::orvel::db
