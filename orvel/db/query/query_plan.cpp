/*
 * Turns a tree of query conditions into flat facts that an index choice can rest on, and packs a
 * read position into a text token. normalizeQuery walks the tree, pushes negation down to the
 * leaves and sets apart the conditions that every match must satisfy. residualFor uses the shape
 * flags from that walk to decide whether the tree must still be evaluated once some conditions are
 * guaranteed. The flattened conditions hold raw pointers into the tree, so the tree must outlive
 * them.
 */
#include "orvel/db/query/query_plan.h"

#include <openssl/evp.h>

#include "base/hex.h"
#include "orvel/db/compare.h"
#include "orvel/db/condition_impl.h"
#include "orvel/errors.h"
#include "utilz/base64.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

// A node that does not implement the reporter interface counts as not negated.
bool isNegatedNode(const ConditionNode& n) {
  auto* r = dynamic_cast<const conditionNegationReporter*>(&n);
  return r != nullptr && r->IsNegated();
}

std::string QueryPlan::indexName() const { return primaryIndex ? primaryIndex->Name() : std::string(); }

// ---- normalisation ---------------------------------------------------------------------------

namespace {

void addLeaf(normalizedQuery& nq, const ConditionExpression& leaf, bool negated, bool required) {
  // Two inversions cancel, so a negated leaf below one inverted group comes out positive.
  bool eff = negated != isNegatedNode(leaf);
  normalizedCondition c;
  c.expr = &leaf;
  c.field = leaf.GetField();
  c.op = leaf.GetOperator();
  c.value = leaf.GetValue();
  if (c.op == OpIn) {
    // A lone operand such as 5 becomes the list [5], so an OpIn condition always carries a list.
    if (!c.value.Is<Value::List>()) c.value = Value(Value::List{c.value});
    c.negated = eff;
    c.required = required && !eff;
  } else if (c.op == OpExists) {
    // Negation is folded into the wanted state: a negated exists(true) becomes exists=false with
    // negated cleared. It can therefore stay required, unlike other negated operators. A non-bool
    // operand counts as true.
    bool want = c.value.Is<bool>() ? c.value.Get<bool>() : true;
    c.exists = eff ? !want : want;
    c.value = Value(c.exists);
    c.negated = false;
    c.required = required;
  } else {
    c.negated = eff;
    c.required = required && !eff;
  }
  nq.conditions.push_back(std::move(c));
}

void walk(normalizedQuery& nq, const ConditionGroup& g, bool negated, bool required, bool isRoot) {
  bool selfNeg = isNegatedNode(g);
  if (selfNeg) negated = !negated;
  if (g.GetOperator() == OpNot) negated = !negated;
  // Only an un-negated AND passes "required" down, because a leaf under OR or NOT need not hold in
  // a match. A negated AND inside a NOT is positive again, yet its leaves stay non-required, which
  // is the cautious answer.
  bool positiveAnd = g.GetOperator() == OpAnd && !selfNeg;
  // Nested plain ANDs keep the flag, since an AND of ANDs is still one conjunction. The root is
  // judged in normalizeQuery.
  if (!isRoot && !positiveAnd) nq.rootIsPlainAnd = false;
  for (const auto& item : g.GetConditions()) {
    if (!item) continue;
    if (const auto* leaf = item->AsExpression())
      addLeaf(nq, *leaf, negated, required && positiveAnd);
    else if (const auto* sub = item->AsGroup())
      walk(nq, *sub, negated, required && positiveAnd, false);
  }
}

}  // namespace

normalizedQuery normalizeQuery(const ConditionGroup* tree) {
  normalizedQuery nq;
  if (tree == nullptr) return nq;
  if (tree->GetOperator() != OpAnd || isNegatedNode(*tree)) nq.rootIsPlainAnd = false;
  if (tree->GetOperator() == OpOr && !isNegatedNode(*tree)) {
    nq.rootIsFlatOr = true;
    for (const auto& item : tree->GetConditions()) {
      // One nested group, null entry or negated leaf is enough to lose the flat OR shape.
      if (!item || item->AsExpression() == nullptr || isNegatedNode(*item)) {
        nq.rootIsFlatOr = false;
        break;
      }
    }
  }
  walk(nq, *tree, false, true, true);
  for (const auto& c : nq.conditions)
    if (c.required) nq.required.push_back(c);
  return nq;
}

const ConditionGroup* residualFor(const ConditionGroup* tree, const normalizedQuery& nq,
                                  const std::set<const ConditionExpression*>& guaranteed) {
  if (tree == nullptr || nq.conditions.empty()) return nullptr;
  if (nq.rootIsPlainAnd || nq.rootIsFlatOr) {
    // It is all or nothing: with conditions a and b and only a guaranteed, the whole tree comes
    // back, not just b. Under a flat OR, every branch has to be guaranteed. A null result means no
    // filter is left to apply.
    for (const auto& c : nq.conditions)
      if (!guaranteed.contains(c.expr)) return tree;
    return nullptr;
  }
  // In mixed shapes the flat list no longer shows how conditions combine, so the full tree is
  // kept.
  return tree;
}

std::string describePlan(const QueryPlan* plan) {
  if (plan == nullptr) return {};
  if (!plan->primaryIndex) return plan->strategy;
  return plan->strategy + " on index '" + plan->primaryIndex->Name() + "'";
}

std::string extractIDStartsWithPrefixFromRequiredGroup(const ConditionGroup* group) {
  if (group == nullptr || group->GetOperator() != OpAnd || isNegatedNode(*group)) return {};
  std::string best;
  for (const auto& item : group->GetConditions()) {
    if (!item) continue;
    std::string offer;
    if (const auto* c = item->AsExpression()) {
      if (!isNegatedNode(*item) && c->GetField() == "_id" && c->GetOperator() == OpStartsWith)
        if (const auto* s = c->GetValue().If<std::string>()) offer = *s;
    } else if (const auto* g = item->AsGroup()) {
      offer = extractIDStartsWithPrefixFromRequiredGroup(g);
    }
    // Each prefix found is required, so any one narrows correctly and the longest narrows most:
    // "ab" and "abc" give "abc". On equal length the first wins.
    if (offer.size() > best.size()) best = std::move(offer);
  }
  return best;
}

// ---- continuation tokens ---------------------------------------------------------------------

std::string encodeContinuation(const continuationToken& t) {
  utilz::JsonWriter w;
  w.BeginObject();
  w.Key("s");
  w.String(t.Strategy);
  if (!t.Index.empty()) {
    w.Key("i");
    w.String(t.Index);
  }
  w.Key("k");
  w.String(t.Key);
  if (t.Reverse) {
    w.Key("r");
    w.Bool(true);
  }
  w.Key("q");
  w.String(t.QueryHash);
  w.EndObject();
  if (w.Failed()) return {};
  return utilz::Base64RawURLEncode(w.Text());
}

Result<continuationToken> decodeContinuation(std::string_view text) {
  auto refuse = [] { return Unexpected(ErrContinuationMismatch); };
  // Only the URL-safe alphabet, without padding, is a token.
  std::string std64;
  std64.reserve(text.size() + 3);
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      std64 += c;
    else if (c == '-')
      std64 += '+';
    else if (c == '_')
      std64 += '/';
    else
      return refuse();
  }
  // A remainder of one character holds 6 bits, less than a byte, so no encoding has that length. A
  // length of 6 gets two padding signs, 7 gets one.
  if (std64.size() % 4 == 1) return refuse();
  while (std64.size() % 4 != 0) std64 += '=';
  auto bytes = utilz::Base64Decode(std64);
  if (!bytes) return refuse();
  utilz::JsonValue v;
  if (utilz::DecodeJSON(*bytes, v) || !v.IsObject()) return refuse();
  continuationToken t;
  const auto& o = v.AsObject();
  auto str = [&o](std::string_view k, std::string& out) {
    auto it = o.find(k);
    // A missing or null key leaves the default and passes; only a wrong type fails here.
    if (it == o.end() || it->second.IsNull()) return true;
    if (!it->second.IsString()) return false;
    out = it->second.AsString();
    return true;
  };
  if (!str("s", t.Strategy) || !str("i", t.Index) || !str("k", t.Key) || !str("q", t.QueryHash)) return refuse();
  if (auto it = o.find("r"); it != o.end() && !it->second.IsNull()) {
    if (!it->second.IsBool()) return refuse();
    t.Reverse = it->second.AsBool();
  }
  // The index may be absent, but these three may not. Only form is checked; nothing is compared
  // with a current query.
  if (t.Strategy.empty() || t.Key.empty() || t.QueryHash.empty()) return refuse();
  return t;
}

std::string fingerprintOf(std::string_view json) {
  if (json.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(json.data(), json.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  // Keeps the first 8 digest bytes, giving 16 hex digits. The hash covers the raw text, so a
  // different key order or spacing gives another fingerprint.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), 8));
}

}  // namespace vorn::orvel::db
