// atomic.h — field operations on stored documents, queued and then run together by Do.
//
// Each queueing call names a collection, a document ID and a dotted field path, appends one
// operation and returns the same modifier, so calls chain; nothing is checked before Do. Do locks
// every named document, reads each once, applies its operations in queue order to its JSON text
// and writes it back once, only when the text changed. The Res forms also hand the field's new
// value to a caller's variable (ResultTarget::Of(&variable)); the variable must outlive Do.
//
// Do is NOT atomic across documents: each changed document is committed on its own as soon as
// its operations are applied. When Do fails, the documents written before the failure stay
// written, the failing one is not written and the ones after it are not read. For one document it
// is all or nothing. Do does not empty the queue: a second Do applies everything again.
// A modifier serves one caller at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "orvel/result_target.h"
#include "orvel/value.h"

namespace vorn::orvel {

class AtomicModifier {
 public:
  virtual ~AtomicModifier() = default;
  using S = const std::string&;

  virtual AtomicModifier& Add(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& AddRes(S coll, S id, S field, Value operand, ResultTarget target) = 0;
  virtual AtomicModifier& AddTime(S coll, S id, S field, std::chrono::nanoseconds d) = 0;
  // AddTimeRes and SubtractTimeRes take a ZonedTime or TimePoint variable.
  virtual AtomicModifier& AddTimeRes(S coll, S id, S field, std::chrono::nanoseconds d, ResultTarget target) = 0;
  virtual AtomicModifier& Append(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& AppendRes(S coll, S id, S field, Value operand, ResultTarget target) = 0;
  virtual AtomicModifier& Divide(S coll, S id, S field, Value divisor) = 0;
  virtual AtomicModifier& DivideRes(S coll, S id, S field, Value divisor, ResultTarget target) = 0;
  // Do runs the queue. With mustExist a document that cannot be read fails it; without, its
  // operations are skipped.
  virtual Error Do(const Context& ctx, bool mustExist) = 0;
  virtual AtomicModifier& Multiply(S coll, S id, S field, Value factor) = 0;
  virtual AtomicModifier& MultiplyRes(S coll, S id, S field, Value factor, ResultTarget target) = 0;
  virtual AtomicModifier& Prepend(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& PrependRes(S coll, S id, S field, Value operand, ResultTarget target) = 0;
  virtual AtomicModifier& RemoveValue(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& RemoveValueRes(S coll, S id, S field, Value operand, ResultTarget target) = 0;
  virtual AtomicModifier& Set(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& Subtract(S coll, S id, S field, Value operand) = 0;
  virtual AtomicModifier& SubtractRes(S coll, S id, S field, Value operand, ResultTarget target) = 0;
  virtual AtomicModifier& SubtractTime(S coll, S id, S field, std::chrono::nanoseconds d) = 0;
  virtual AtomicModifier& SubtractTimeRes(S coll, S id, S field, std::chrono::nanoseconds d, ResultTarget target) = 0;
  virtual AtomicModifier& Unset(S coll, S id, S field) = 0;
};

}  // namespace vorn::orvel
