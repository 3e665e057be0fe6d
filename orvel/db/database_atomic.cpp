// The atomic modifier: queued field operations run under the documents' write locks, each
// document read once and written back once through the write path.
#include <map>

#include "orvel/atomic.h"
#include "orvel/db/atomic_ops.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"

namespace vorn::orvel::db {

namespace {

// Collects field operations in call order and turns them into at most one write per document. The
// modifier methods store their arguments through queue, where division and subtraction arrive as
// multiplication and addition. Do checks the result targets, derives lock lists and per-document
// groups from the queue, and runs the groups inside one callback that holds the locks. runGroup
// passes the JSON text from one operation to the next, so a later operation sees what an earlier
// one produced. Do leaves the queue in place, so a second call runs the same operations again.
struct atomicOperation {
  std::string collection;
  std::string document;
  std::string field;
  atomicOpType opType;
  Value value;
  // Empty for the variants without a result; Do refuses a target that is set but is not a pointer.
  std::optional<ResultTarget> resultVar;
  std::optional<Value> divisor;  // the operand of a Divide before its inversion
};

// describe prints an operation with its six fields, for failure messages.
std::string describe(const atomicOperation& op) {
  // A value that cannot be rendered prints as "?", so the failure text is still built.
  auto value = writeValue(op.value);
  return Sprintf("{%s %s %s %d %s %s}", op.collection, op.document, op.field, static_cast<int>(op.opType),
                 value ? *value : std::string("?"), op.resultVar ? op.resultVar->TypeName() : std::string("<nil>"));
}

// Modifiers return the object itself so that calls chain, and mistakes surface in Do. No lock
// guards the queue, so threads must not share one instance without their own locking.
class atomicModifier final : public AtomicModifier {
 public:
  explicit atomicModifier(std::weak_ptr<DatabaseImpl> db) : db_(std::move(db)) {}

  AtomicModifier& Add(S c, S id, S f, Value v) override { return queue(c, id, f, atomicAdd, std::move(v)); }
  AtomicModifier& AddRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicAddRes, std::move(v), std::move(t));
  }
  AtomicModifier& AddTime(S c, S id, S f, std::chrono::nanoseconds d) override {
    return queue(c, id, f, atomicAddTime, d);
  }
  AtomicModifier& AddTimeRes(S c, S id, S f, std::chrono::nanoseconds d, ResultTarget t) override {
    return queue(c, id, f, atomicAddTimeRes, d, std::move(t));
  }
  AtomicModifier& Append(S c, S id, S f, Value v) override { return queue(c, id, f, atomicAppend, std::move(v)); }
  AtomicModifier& AppendRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicAppendRes, std::move(v), std::move(t));
  }
  // Dividing by 4 queues a multiply by the inverse of 4 and keeps 4 as the divisor, so
  // applyOperation receives both.
  AtomicModifier& Divide(S c, S id, S f, Value v) override {
    queue(c, id, f, atomicMultiply, invertValue(v));
    // v may be moved only now, after invertValue has read it; back() is the record that queue has
    // just pushed.
    operations_.back().divisor = std::move(v);
    return *this;
  }
  AtomicModifier& DivideRes(S c, S id, S f, Value v, ResultTarget t) override {
    queue(c, id, f, atomicMultiplyRes, invertValue(v), std::move(t));
    operations_.back().divisor = std::move(v);
    return *this;
  }
  AtomicModifier& Multiply(S c, S id, S f, Value v) override { return queue(c, id, f, atomicMultiply, std::move(v)); }
  AtomicModifier& MultiplyRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicMultiplyRes, std::move(v), std::move(t));
  }
  AtomicModifier& Prepend(S c, S id, S f, Value v) override { return queue(c, id, f, atomicPrepend, std::move(v)); }
  AtomicModifier& PrependRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicPrependRes, std::move(v), std::move(t));
  }
  AtomicModifier& RemoveValue(S c, S id, S f, Value v) override {
    return queue(c, id, f, atomicRemoveValue, std::move(v));
  }
  AtomicModifier& RemoveValueRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicRemoveValueRes, std::move(v), std::move(t));
  }
  AtomicModifier& Set(S c, S id, S f, Value v) override { return queue(c, id, f, atomicSet, std::move(v)); }
  // Subtraction has no operation type of its own, so a failure message shows the type number of an
  // add and the negated value.
  AtomicModifier& Subtract(S c, S id, S f, Value v) override { return queue(c, id, f, atomicAdd, negateValue(v)); }
  AtomicModifier& SubtractRes(S c, S id, S f, Value v, ResultTarget t) override {
    return queue(c, id, f, atomicAddRes, negateValue(v), std::move(t));
  }
  AtomicModifier& SubtractTime(S c, S id, S f, std::chrono::nanoseconds d) override {
    return queue(c, id, f, atomicAddTime, std::chrono::nanoseconds(negated(d)));
  }
  AtomicModifier& SubtractTimeRes(S c, S id, S f, std::chrono::nanoseconds d, ResultTarget t) override {
    return queue(c, id, f, atomicAddTimeRes, std::chrono::nanoseconds(negated(d)), std::move(t));
  }
  AtomicModifier& Unset(S c, S id, S f) override { return queue(c, id, f, atomicUnset, Value()); }

  Error Do(const Context& ctx, bool mustExist) override {
    // An empty queue succeeds before the database is looked at, even with mustExist set.
    if (operations_.empty()) return {};
    // Targets are checked before any lock is taken, so a bad one late in the queue fails before a
    // document is read. Positions in the message count from 0.
    for (size_t i = 0; i < operations_.size(); ++i) {
      const auto& t = operations_[i].resultVar;
      if (t && !t->isPointer())
        return wrapErr({}, "operation %d: result variable must be a pointer, got %s", static_cast<int64_t>(i),
                       t->TypeName());
    }
    // The strong reference keeps the database alive until Do returns.
    auto db = db_.lock();
    if (!db) {
      // The database is gone: every document reads as unavailable.
      if (!mustExist) return {};
      const auto& op = operations_.front();
      return NewError(Sprintf("document %s in collection %s does not exist", op.document, op.collection),
                      ErrEngineClosed);
    }
    std::map<std::string, std::vector<std::string>> locks;
    // Operations on a, b and a again give the lock list a, b, a and two groups: a with the first
    // and third, b with the second. The pointers refer into operations_, so nothing may be queued
    // while Do runs.
    std::map<std::pair<std::string, std::string>, std::vector<const atomicOperation*>> groups;
    for (const auto& op : operations_) {
      locks[op.collection].push_back(op.document);
      groups[{op.collection, op.document}].push_back(&op);
    }
    return db->hub().WithDocumentWriteLocksByCollection(ctx, locks, [&](const Context& lctx) -> Error {
      // Groups run in key order, by collection and then document, not in queue order; inside a
      // group the queue order holds. The first error ends the loop before later groups are
      // touched.
      for (const auto& [key, ops] : groups)
        if (Error e = runGroup(*db, lctx, key.first, key.second, ops, mustExist)) return e;
      return {};
    });
  }

 private:
  // Unsigned arithmetic avoids the undefined overflow of negating the smallest value: 5 becomes
  // -5, and the minimum maps to itself.
  static int64_t negated(std::chrono::nanoseconds d) {
    return static_cast<int64_t>(0ULL - static_cast<uint64_t>(d.count()));  // wraps like a signed negation
  }

  AtomicModifier& queue(S c, S id, S f, atomicOpType op, Value v, std::optional<ResultTarget> t = std::nullopt) {
    operations_.push_back({c, id, f, op, std::move(v), std::move(t), std::nullopt});
    return *this;
  }

  // Expects the document's write lock, which Do holds, and the context handed to the lock
  // callback.
  Error runGroup(DatabaseImpl& db, const Context& ctx, const std::string& coll, const std::string& id,
                 const std::vector<const atomicOperation*>& ops, bool mustExist) {
    auto doc = db.get(ctx, coll, id, nullptr);
    if (!doc) {
      if (!mustExist) return {};
      return NewError(Sprintf("document %s in collection %s does not exist", id, coll), doc.error());
    }
    const std::string& body = (*doc)->JSON();
    if (body.empty()) return wrapErr({}, "invalid document structure for %s in collection %s", id, coll);
    // The operations work on a copy; body stays as it was read, for the comparison that decides
    // whether to save.
    std::string text = body;
    for (const auto* op : ops) {
      auto next = applyOperation(text, op->field, op->opType, op->value, op->resultVar ? &*op->resultVar : nullptr,
                                 op->divisor ? &*op->divisor : nullptr);
      // A failing operation abandons the whole group: the earlier results exist only in text, so
      // nothing is saved.
      if (!next)
        return NewError(Sprintf("failed to apply operation %s to document %s", describe(*op), id), next.error());
      text = std::move(*next);
    }
    // Operations that cancel out to the same bytes cause no write.
    if (text == body) return {};
    // Only this document's lock is held: a change of its ID would write another document.
    if (extractIDFromJSON(text) != id)
      return NewError(Sprintf("failed to save document %s in collection %s", id, coll),
                      NewError("the _id field cannot be changed by a field operation"));
    auto saved = db.setJsonInternalLocked(ctx, NewSetOptions(SetMode::Upsert), coll, std::move(text));
    if (!saved) return NewError(Sprintf("failed to save document %s in collection %s", id, coll), saved.error());
    return {};
  }

  // A weak reference, so a modifier that outlives its database does not keep it alive.
  std::weak_ptr<DatabaseImpl> db_;
  std::vector<atomicOperation> operations_;
};

}  // namespace

// Each call makes a modifier with its own empty queue. weak_from_this yields a usable reference
// only while a shared_ptr owns the database.
std::shared_ptr<AtomicModifier> DatabaseImpl::Atomic() { return std::make_shared<atomicModifier>(weak_from_this()); }

}  // namespace vorn::orvel::db
