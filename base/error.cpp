/*
 * Builds error nodes and searches the trees they form through causes and joined lists. The
 * factories fill a fresh node and then hand it to an Error, which holds it as const, so handles
 * can share it without copying. Is, Code and findPayload walk depth first in the same order: the
 * node itself, its cause, then its joined errors. An empty Error holds a null node, which ends
 * each walk.
 */
#include "base/error.h"

#include <optional>

namespace vorn {

struct Error::Node {
  std::string message;
  ErrorCode code = ErrorCode::Unknown;
  Error cause;
  std::vector<Error> joined;
  std::optional<std::type_index> type;
  std::shared_ptr<const void> payload;
};

namespace {
// Message() and Joined() return references, so an empty Error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::Sentinel(std::string message) { return New(std::move(message)); }
Error Error::Sentinel(ErrorCode code, std::string message) { return New(code, std::move(message)); }

Error Error::make(ErrorCode code, std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  n->cause = std::move(cause);
  return Error(std::move(n));
}

Error Error::New(std::string message) { return make(ErrorCode::Unknown, std::move(message), {}); }
Error Error::New(ErrorCode code, std::string message) { return make(code, std::move(message), {}); }

Error Error::Wrap(std::string message, Error cause) {
  return make(ErrorCode::Unknown, std::move(message), std::move(cause));
}
Error Error::Wrap(ErrorCode code, std::string message, Error cause) {
  return make(code, std::move(message), std::move(cause));
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  // A single survivor still gets a node of its own: the result differs from it under ==, yet Is
  // finds it.
  if (kept.empty()) return {};
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) n->message += '\n';
    n->message += kept[i].Message();
  }
  // Moved only now, because the loop above still reads the messages from kept.
  n->joined = std::move(kept);
  return Error(std::move(n));
}

Error Error::makeTyped(ErrorCode code, std::string message, Error cause, std::type_index type,
                       std::shared_ptr<const void> payload) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  n->cause = std::move(cause);
  n->type = type;
  n->payload = std::move(payload);
  return Error(std::move(n));
}

const std::string& Error::Message() const noexcept { return node_ ? node_->message : kEmpty; }
Error Error::Unwrap() const { return node_ ? node_->cause : Error{}; }
const std::vector<Error>& Error::Joined() const noexcept { return node_ ? node_->joined : kNoErrors; }

bool Is(const Error& err, const Error& target) noexcept {
  // With an empty side, only two empty errors match.
  if (!err.node_ || !target.node_) return err.node_ == target.node_;
  // Chains are short; a recursive walk over causes and joined lists is enough.
  if (err.node_ == target.node_) return true;
  if (err.node_->cause && Is(err.node_->cause, target)) return true;
  for (const auto& j : err.node_->joined)
    if (Is(j, target)) return true;
  return false;
}

ErrorCode Code(const Error& err) noexcept {
  if (!err.node_) return ErrorCode::Unknown;
  if (err.node_->code != ErrorCode::Unknown) return err.node_->code;
  // The whole cause chain goes before the joined list: an uncoded wrap of a NotFound cause gives
  // NotFound.
  if (ErrorCode c = Code(err.node_->cause); c != ErrorCode::Unknown) return c;
  for (const auto& j : err.node_->joined)
    if (ErrorCode c = Code(j); c != ErrorCode::Unknown) return c;
  return ErrorCode::Unknown;
}

Error WithCode(ErrorCode code, Error err) {
  if (!err || code == ErrorCode::Unknown) return err;
  // Copied first, since Wrap's arguments may be evaluated in any order and one of them moves err
  // away.
  std::string text = err.Message();
  return Error::Wrap(code, std::move(text), std::move(err));
}

const void* Error::findPayload(std::type_index type) const noexcept {
  if (!node_) return nullptr;
  // The type must match exactly; a payload stored as a derived class isn't found by its base.
  if (node_->type && *node_->type == type) return node_->payload.get();
  if (const void* p = node_->cause.findPayload(type)) return p;
  for (const auto& j : node_->joined)
    if (const void* p = j.findPayload(type)) return p;
  return nullptr;
}

std::string ErrorText(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

}  // namespace vorn
