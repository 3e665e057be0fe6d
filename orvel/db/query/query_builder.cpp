/*
 * Collects a query through chained calls and keeps it as a tree of condition groups plus settings
 * for skip, limit, sorting and index. rootGroup owns the tree, and activeGroup is a plain pointer
 * into it that marks where the next condition goes. The public condition calls end in leaf and the
 * group calls in group, which place nodes and move activeGroup. A failure is recorded in err;
 * later condition and group calls then do nothing, and the exports return it. JSON is written and
 * read here, while the text form is passed on to exportOrvelQL and importOrvelQL.
 */
#include "orvel/db/query/query_builder.h"

#include <algorithm>

#include "orvel/errors.h"

namespace vorn::orvel::db {

namespace {

const Error& errNoActiveGroup() {
  static const Error e = NewError("no active condition group");
  return e;
}

// Counts the group itself and its ancestors by following the parent pointers: null gives 0, the
// root 1, a group directly in the root 2. The depth limit therefore holds only while those
// pointers are right.
int groupDepth(const conditionGroup* g) {
  int d = 0;
  for (; g != nullptr; g = g->parentGroup()) ++d;
  return d;
}

// A group below this depth would make every walk of the tree (export, planning, evaluation, the
// tree's own release) recurse too deep; the builder refuses it.
const Error& errTooDeep() {
  static const Error e = NewError("condition groups are nested too deeply");
  return e;
}

// Sets the parent pointer but doesn't put the group into the parent's list. The caller must do
// that, since the list holds the owning pointer and the parent pointer owns nothing.
std::shared_ptr<conditionGroup> newGroup(std::string_view op, conditionGroup* parent) {
  return std::make_shared<conditionGroup>(LogicalOperator(op), parent);
}

// Updates the parent pointer of an item that moves to another group. A leaf fails the cast and is
// left alone. Without this step a moved group would still name its old parent, and EndGroup and
// groupDepth would follow the wrong path.
void adopt(const ConditionItem& item, conditionGroup* parent) {
  if (auto* g = dynamic_cast<conditionGroup*>(item.get())) g->setParentGroup(parent);
}

}  // namespace

queryBuilder::queryBuilder() { reset(); }

// Puts the tree, the settings listed here and the recorded error back to their starting state.
// failOnTruncation and resumeAfter are not touched and outlive a reset.
void queryBuilder::reset() {
  rootGroup = newGroup(OpAnd, nullptr);
  // Must follow the new root, because the old pointer led into the tree that was just replaced.
  activeGroup = rootGroup.get();
  skip = 0;
  limit = 0;
  sortFields.clear();
  usingIndex.clear();
  err = {};
}

// Checks only how many operands were given, not their kinds. $in needs at least one, $between
// exactly two, $exists none or one, and an operator not listed here passes with any number.
bool validateConditionValues(std::string_view op, size_t n) {
  if (op == OpEq || op == OpGt || op == OpGte || op == OpLt || op == OpLte || op == OpContains || op == OpStartsWith ||
      op == OpEndsWith || op == OpHasSubstring)
    return n == 1;
  if (op == OpIn) return n >= 1;
  if (op == OpBetween) return n == 2;
  if (op == OpExists) return n <= 1;
  return true;
}

// Turns the operand list into the single value a leaf stores. It relies on validateConditionValues
// having run first, so the known one-operand operators do have a first element.
Value handleValueForOperator(std::string_view op, Value::List values) {
  if (op == OpIn) {
    // A single operand that is already a list is used as the list. Without this, passing [1, 2] as
    // one value would store [[1, 2]].
    if (values.size() == 1 && values[0].Is<Value::List>()) return std::move(values[0]);
    return Value(std::move(values));
  }
  if (op == OpBetween) return Value(std::move(values));
  // A bare $exists means "is present", so d exists and d exists true store the same operand.
  if (op == OpExists) return values.empty() ? Value(true) : std::move(values[0]);
  // An operator the system does not know, given no value, gets a null operand.
  return values.empty() ? Value() : std::move(values[0]);
}

// Shared by all the condition calls; how decides where the new leaf goes. The error and operand
// checks come before any change to the tree, so a call refused there leaves it as it was.
void queryBuilder::leaf(const std::string& field, std::string_view op, Value::List values, bool negated, place how) {
  if (err) return;
  if (activeGroup == nullptr) {
    if (how != place::Where) record(errNoActiveGroup());
    return;
  }
  if (!validateConditionValues(op, values.size())) {
    record(NewError(Sprintf("invalid number of values for operator %s", op)));
    return;
  }
  auto node = std::make_shared<baseCondition>(field, ComparisonOperator(op),
                                              handleValueForOperator(op, std::move(values)), negated);
  // Bound to the group that is active on entry. It goes on naming that group's list after
  // activeGroup moves on below.
  auto& items = activeGroup->conditions();
  switch (how) {
    case place::Where:
      // Where starts the active group afresh: Where a, then Where b leaves only b. Conditions in
      // the enclosing groups stay.
      items.clear();
      items.push_back(node);
      return;
    case place::And:
      // In an $and group the leaf just joins the list. Otherwise it opens a nested $and and makes
      // that active, so a or b followed by And c gives $or[a, b, $and[c]], and a further And d
      // joins c.
      if (activeGroup->GetOperator() == OpAnd) {
        items.push_back(node);
      } else {
        // The new group would sit one level below the active one, so a group already at the limit
        // can't take it. The test comes before the group is made, and a refusal changes nothing.
        if (groupDepth(activeGroup) >= kMaxQueryDepth) return record(errTooDeep());
        auto g = newGroup(OpAnd, activeGroup);
        g->AddCondition(node);
        items.push_back(g);
        activeGroup = g.get();
      }
      return;
    case place::OrNot:
      if (activeGroup->GetOperator() == OpOr) {
        items.push_back(node);
      } else {
        if (groupDepth(activeGroup) >= kMaxQueryDepth) return record(errTooDeep());
        auto g = newGroup(OpOr, activeGroup);
        g->AddCondition(node);
        items.push_back(g);
        activeGroup = g.get();
      }
      return;
    case place::Or:
      break;
  }
  // Or restructures the tree so that the new leaf is an alternative to what came before.
  if (activeGroup->GetOperator() == OpOr) {
    items.push_back(node);
    return;
  }
  conditionGroup* parent = activeGroup->parentGroup();
  if (parent == nullptr) {
    // The root. No item: the leaf is the only alternative (an empty "$and" beside it would hold
    // for every document). Exactly one item: the root itself becomes the alternatives. Several:
    // everything so far becomes one "$and" alternative.
    if (items.size() <= 1) {
      // Changes the operator in place instead of making a new root, so rootGroup and activeGroup
      // stay valid. With one item, $and[a] and Or b gives $or[a, b].
      activeGroup->setOperator(LogicalOperator(OpOr));
      items.push_back(node);
      return;
    }
    // With several items the earlier ones must stay bound together: $and[a, b] and Or c gives
    // $or[$and[a, b], c]. The root remains the active group.
    auto g = newGroup(OpAnd, activeGroup);
    for (auto& it : items) {
      // Has to come before the move on the next line, which leaves the pointer in the old list
      // empty.
      adopt(it, g.get());
      g->AddCondition(std::move(it));
    }
    // Drops the emptied pointers left by the moves before the two alternatives go in.
    items.clear();
    activeGroup->setOperator(LogicalOperator(OpOr));
    items.push_back(g);
    items.push_back(node);
    return;
  }
  // Below the root, a new $or takes the active group's own slot in the parent's list. The siblings
  // keep their places and their meaning.
  auto& siblings = parent->conditions();
  auto pos = std::find_if(siblings.begin(), siblings.end(),
                          [this](const ConditionItem& it) { return it.get() == activeGroup; });
  if (pos == siblings.end()) return;  // cannot happen: a group always sits in its parent's list
  auto orGroup = newGroup(OpOr, parent);
  // One item is lifted out by itself; otherwise the whole group becomes the first alternative, so
  // $and[b, c] and Or d gives $or[$and[b, c], d]. This is a copy of the owning pointer, which
  // keeps the item alive when the slot is overwritten below.
  ConditionItem first = items.size() == 1 ? items[0] : *pos;
  adopt(first, orGroup.get());
  orGroup->AddCondition(std::move(first));
  orGroup->AddCondition(node);
  *pos = orGroup;
  // A further Or now simply appends, and EndGroup still leads to the same parent as before.
  activeGroup = orGroup.get();
}

// This and the five calls after it differ only in the negated flag and the place they pass to
// leaf. Each returns the builder even after a failure, so a chain never breaks off halfway.
QueryBuilder& queryBuilder::WhereValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), false, place::Where);
  return *this;
}
QueryBuilder& queryBuilder::WhereNotValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), true, place::Where);
  return *this;
}
QueryBuilder& queryBuilder::AndValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), false, place::And);
  return *this;
}
QueryBuilder& queryBuilder::AndNotValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), true, place::And);
  return *this;
}
QueryBuilder& queryBuilder::OrValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), false, place::Or);
  return *this;
}
// Uses a place of its own, so it doesn't go through the restructuring that Or does.
QueryBuilder& queryBuilder::OrNotValues(const std::string& f, std::string_view op, Value::List v) {
  leaf(f, op, std::move(v), true, place::OrNot);
  return *this;
}

// Opens a group inside the active one and makes it active. "andNot" and "orNot" are names used
// only between this function and its callers; the tree gets $not for both.
QueryBuilder& queryBuilder::group(std::string_view op) {
  if (err) return *this;
  if (activeGroup == nullptr) {
    record(errNoActiveGroup());
    return *this;
  }
  // A $not group must be joined to its neighbours by the requested operator. If the active group
  // joins differently, an extra group goes between: andNot inside $or gives $or[...,
  // $and[$not[...]]].
  const bool wrapped =
      (op == "andNot" && activeGroup->GetOperator() != OpAnd) || (op == "orNot" && activeGroup->GetOperator() != OpOr);
  // Counts the extra group too, and runs before either group is made, so a refusal never leaves a
  // lone wrapper in the tree.
  if (groupDepth(activeGroup) + (wrapped ? 1 : 0) >= kMaxQueryDepth) {
    record(errTooDeep());
    return *this;
  }
  std::string_view own = op == "andNot" || op == "orNot" ? OpNot : op;
  conditionGroup* host = activeGroup;
  if (wrapped) {
    auto w = newGroup(op == "andNot" ? OpAnd : OpOr, activeGroup);
    activeGroup->AddCondition(w);
    // The new group hangs below the wrapper, so the first EndGroup leads to the wrapper and not to
    // the group that was active before.
    host = w.get();
  }
  auto g = newGroup(own, host);
  host->AddCondition(g);
  activeGroup = g.get();
  return *this;
}

QueryBuilder& queryBuilder::AndGroup() { return group(OpAnd); }
QueryBuilder& queryBuilder::OrGroup() { return group(OpOr); }
QueryBuilder& queryBuilder::NotGroup() { return group(OpNot); }
QueryBuilder& queryBuilder::AndNotGroup() { return group("andNot"); }
QueryBuilder& queryBuilder::OrNotGroup() { return group("orNot"); }

// Only moves activeGroup one level up; the closed group stays in the tree, even if it is empty. At
// the root it records an error, which stops all later condition and group calls.
QueryBuilder& queryBuilder::EndGroup() {
  if (err) return *this;
  if (activeGroup != nullptr && activeGroup != rootGroup.get() && activeGroup->parentGroup() != nullptr)
    activeGroup = activeGroup->parentGroup();
  else
    record(NewError("already at root level, cannot end group"));
  return *this;
}

QueryBuilder& queryBuilder::Limit(int64_t n) {
  limit = n;
  return *this;
}
QueryBuilder& queryBuilder::Skip(int64_t n) {
  skip = n;
  return *this;
}
// Replaces the whole sort list, so it belongs before any ThenBy, which appends. SortBy a, ThenBy
// b, SortBy c leaves only c.
QueryBuilder& queryBuilder::SortBy(const std::string& field, SortOrder order) {
  sortFields.assign(1, SortField{field, order});
  return *this;
}
QueryBuilder& queryBuilder::ThenBy(const std::string& field, SortOrder order) {
  sortFields.push_back(SortField{field, order});
  return *this;
}
// An empty name records an error and leaves an index name set earlier in place.
QueryBuilder& queryBuilder::UsingIndex(const std::string& name) {
  if (name.empty())
    err = NewError("index name cannot be empty");
  else
    usingIndex = name;
  return *this;
}

// Doesn't look at err: after a failed chain the caller gets the tree as built up to the failure.
// The reference points into this builder's own tree, so don't keep it across a reset or an import,
// which replace the root.
const ConditionGroup& queryBuilder::GetConditionTree() {
  closeGroups();
  return *rootGroup;
}

// The builder only describes a query; the failure travels inside the returned QueryRun, as the
// signature has no separate error.
QueryRun queryBuilder::Run(const Context&) {
  return QueryRun{nullptr, std::nullopt,
                  NewError("queryBuilderEx cannot execute queries directly; use a finderEx instead")};
}

Result<std::string> queryBuilder::Eval() {
  return Unexpected(NewError("queryBuilderEx cannot evaluate query plans; use a finderEx instead"));
}

Result<std::string> queryBuilder::ExportOrvelQL(bool pretty) {
  // The chained calls have no way to return an error, so the first chance to hand it to the caller
  // is here.
  if (err) return Unexpected(err);
  return exportOrvelQL(*this, pretty);
}

Error queryBuilder::ImportOrvelQL(std::string_view text) { return importOrvelQL(*this, text); }

// ---- JSON form -------------------------------------------------------------------------------

namespace {

// Leaves out whatever has its zero value: an empty field, a null operand, a false negated flag. A
// test for n equal to null is thus written with "field" and "operator" alone.
void writeCondition(utilz::JsonWriter& w, const ConditionExpression& c) {
  w.BeginObject();
  if (!c.GetField().empty()) {
    w.Key("field");
    w.String(c.GetField());
  }
  if (!c.GetOperator().empty()) {
    w.Key("operator");
    w.String(c.GetOperator());
  }
  if (!c.GetValue().IsNull()) {
    w.Key("value");
    utilz::JsonCodec<Value>::Encode(w, c.GetValue());
  }
  // Negation isn't part of ConditionExpression, so it is asked for through a second interface; a
  // node without that interface counts as not negated.
  auto* neg = dynamic_cast<const conditionNegationReporter*>(&c);
  if (neg != nullptr && neg->IsNegated()) {
    w.Key("negated");
    w.Bool(true);
  }
  w.EndObject();
}

// Writes no key at all for an empty list, so a query without sorting has no "sortFields" member.
// The order goes out as the number behind the enum.
void writeSortFields(utilz::JsonWriter& w, const std::vector<SortField>& sort) {
  if (sort.empty()) return;
  w.Key("sortFields");
  w.BeginArray();
  for (const auto& s : sort) {
    w.BeginObject();
    w.Key("Field");
    w.String(s.Field);
    w.Key("Order");
    w.Int(s.Order);
    w.EndObject();
  }
  w.EndArray();
}

// jsonDepth gives the deepest nesting of objects and lists in a JSON text (strings skipped).
int jsonDepth(std::string_view text) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the character after a backslash, so an escaped quote doesn't end the string and
      // brackets after it aren't counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      most = std::max(most, ++depth);
    else if (c == '}' || c == ']')
      --depth;
  }
  return most;
}

// Null means the key is absent. A key that is present with a JSON null gives a valid pointer whose
// IsNull() holds, so callers test for both. The pointer leads into o and lives no longer than it
// does.
const utilz::JsonValue* member(const utilz::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Error typeError(std::string_view what) { return Error::New(Sprintf("json: cannot read %s", what)); }

// readString, readInt, readBool take an optional member; absent or null gives the zero value.
Error readString(const utilz::JsonObject& o, std::string_view key, std::string& out) {
  // Cleared first, so the caller never sees an old value when the member is absent, null or of the
  // wrong kind.
  out.clear();
  const auto* v = member(o, key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return typeError(Sprintf("%q as a string", key));
  out = v->AsString();
  return {};
}

Error readInt(const utilz::JsonObject& o, std::string_view key, int64_t& out) {
  out = 0;
  const auto* v = member(o, key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsNumber()) return typeError(Sprintf("%q as an integer", key));
  // The number arrives as a double, so 3.0 is accepted as 3 and 2.5 is refused.
  double d = v->AsNumber();
  if (d != static_cast<double>(static_cast<int64_t>(d)) || d < -9.2e18 || d > 9.2e18)
    return typeError(Sprintf("%q as an integer", key));
  out = static_cast<int64_t>(d);
  return {};
}

Error readBool(const utilz::JsonObject& o, std::string_view key, bool& out) {
  out = false;
  const auto* v = member(o, key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsBool()) return typeError(Sprintf("%q as a boolean", key));
  out = v->AsBool();
  return {};
}

}  // namespace

// Calls itself once per group level, so the depth limit on groups also bounds this recursion.
// fingerprintJSON uses it as well; a change to the output here changes the fingerprints.
void queryBuilder::conditionGroupToQueryGroup(utilz::JsonWriter& w, const ConditionGroup& group) {
  w.BeginObject();
  w.Key("operator");
  w.String(group.GetOperator());
  w.Key("conditions");
  w.BeginArray();
  for (const auto& item : group.GetConditions()) {
    if (!item) continue;
    if (const auto* g = item->AsGroup())
      conditionGroupToQueryGroup(w, *g);
    else if (const auto* c = item->AsExpression())
      writeCondition(w, *c);
  }
  w.EndArray();
  w.EndObject();
}

Result<std::string> queryBuilder::ExportJSON() {
  if (err) return Unexpected(err);
  closeGroups();
  utilz::JsonWriter w;
  w.BeginObject();
  w.Key("group");
  conditionGroupToQueryGroup(w, *rootGroup);
  w.Key("options");
  // Written even when nothing is set, so "options" is always present. Zero, false and empty
  // settings are left out and read back as those same values.
  w.BeginObject();
  if (skip != 0) {
    w.Key("skip");
    w.Int(skip);
  }
  if (limit != 0) {
    w.Key("limit");
    w.Int(limit);
  }
  writeSortFields(w, sortFields);
  if (failOnTruncation) {
    w.Key("failOnTruncation");
    w.Bool(true);
  }
  if (!resumeAfter.empty()) {
    w.Key("resumeAfter");
    w.String(resumeAfter);
  }
  w.EndObject();
  if (!usingIndex.empty()) {
    w.Key("using_index");
    w.String(usingIndex);
  }
  w.EndObject();
  // The writer holds on to a failure, so one check at the end covers all the calls above.
  if (w.Failed()) return Unexpected(NewError("failed to serialize query", w.Err()));
  return std::move(w.Text());
}

// Has the shape of ExportJSON but leaves out skip, limit, failOnTruncation and resumeAfter.
// Queries that differ only in those settings therefore give the same text. If writing fails, the
// result is an empty string.
std::string fingerprintJSON(const ConditionGroup& root, const std::vector<SortField>& sort,
                            const std::string& usingIndex) {
  utilz::JsonWriter w;
  w.BeginObject();
  w.Key("group");
  queryBuilder::conditionGroupToQueryGroup(w, root);
  w.Key("options");
  w.BeginObject();
  writeSortFields(w, sort);
  w.EndObject();
  if (!usingIndex.empty()) {
    w.Key("using_index");
    w.String(usingIndex);
  }
  w.EndObject();
  if (w.Failed()) return {};
  return std::move(w.Text());
}

Error queryBuilder::ImportJSON(std::string_view text) {
  auto deserializeErr = [](Error cause) { return NewError("failed to deserialize query", std::move(cause)); };
  // Checked on the text before the parser sees it. One group costs two levels, its object and its
  // "conditions" list, hence the factor of two; the fixed extra leaves room for the outer object,
  // a leaf and list operands.
  if (jsonDepth(text) > 2 * kMaxQueryDepth + 8)
    return deserializeErr(Error::New("the query nests its groups too deeply"));
  // groupObj, rootItems and opts below are pointers into this value, so it must stay alive and
  // unchanged until the import is done.
  utilz::JsonValue parsed;
  if (Error e = utilz::DecodeJSON(text, parsed)) return deserializeErr(e);
  if (!parsed.IsObject()) return deserializeErr(typeError("the query as an object"));
  const auto& top = parsed.AsObject();

  // Read everything that can fail to fit before anything changes.
  const utilz::JsonObject* groupObj = nullptr;
  // A null "group" counts as absent, and the builder then ends up with an empty $and root.
  if (const auto* g = member(top, "group"); g != nullptr && !g->IsNull()) {
    if (!g->IsObject()) return deserializeErr(typeError("\"group\" as an object"));
    groupObj = &g->AsObject();
  }
  std::string rootOp;
  const utilz::JsonArray* rootItems = nullptr;
  if (groupObj != nullptr) {
    if (Error e = readString(*groupObj, "operator", rootOp)) return deserializeErr(e);
    if (const auto* c = member(*groupObj, "conditions"); c != nullptr && !c->IsNull()) {
      if (!c->IsArray()) return deserializeErr(typeError("\"conditions\" as a list"));
      rootItems = &c->AsArray();
    }
  }
  const utilz::JsonObject* opts = nullptr;
  // Options are gathered in a local first, so a member of the wrong kind returns an error while
  // the builder still has its earlier settings.
  QueryOptions o;
  if (const auto* v = member(top, "options"); v != nullptr && !v->IsNull()) {
    if (!v->IsObject()) return deserializeErr(typeError("\"options\" as an object"));
    opts = &v->AsObject();
    if (Error e = readInt(*opts, "skip", o.Skip)) return deserializeErr(e);
    if (Error e = readInt(*opts, "limit", o.Limit)) return deserializeErr(e);
    if (Error e = readInt(*opts, "timeout", o.Timeout)) return deserializeErr(e);
    if (Error e = readBool(*opts, "failOnTruncation", o.FailOnTruncation)) return deserializeErr(e);
    if (Error e = readString(*opts, "resumeAfter", o.ResumeAfter)) return deserializeErr(e);
    if (const auto* s = member(*opts, "sortFields"); s != nullptr && !s->IsNull()) {
      if (!s->IsArray()) return deserializeErr(typeError("\"sortFields\" as a list"));
      for (const auto& item : s->AsArray()) {
        if (!item.IsObject()) return deserializeErr(typeError("a sort field as an object"));
        SortField sf;
        int64_t order = 0;
        // Record keys match exactly or else without regard to letter case.
        const auto& so = item.AsObject();
        // Gives the key as the object spells it, so "field" is found when "Field" is asked for. If
        // nothing matches, the asked name comes back and the reader treats it as absent. An exact
        // match wins when both spellings occur.
        auto find = [&so](std::string_view key) -> std::string_view {
          if (so.contains(key)) return key;
          for (const auto& [k, _] : so)
            if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(),
                                                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
              return k;
          return key;
        };
        if (Error e = readString(so, find("Field"), sf.Field)) return deserializeErr(e);
        if (Error e = readInt(so, find("Order"), order)) return deserializeErr(e);
        sf.Order = static_cast<SortOrder>(order);
        o.SortFields.push_back(std::move(sf));
      }
    }
  }
  std::string index;
  if (Error e = readString(top, "using_index", index)) return deserializeErr(e);

  // The builder starts to change here. activeGroup has to move to the new root at once, because
  // the old tree may be released by this assignment.
  rootGroup = newGroup(OpAnd, nullptr);
  activeGroup = rootGroup.get();
  usingIndex.clear();
  failOnTruncation = false;
  resumeAfter.clear();
  if (groupObj != nullptr) {
    rootGroup->setOperator(rootOp);
    if (rootItems != nullptr)
      if (Error e = importConditions(*rootGroup, *rootItems, 1)) return e;
  }
  if (opts != nullptr) {
    skip = o.Skip;
    limit = o.Limit;
    sortFields = std::move(o.SortFields);
    failOnTruncation = o.FailOnTruncation;
    resumeAfter = std::move(o.ResumeAfter);
  }
  usingIndex = std::move(index);
  return {};
}

// Adds the items to group, whose own depth is passed in, and calls itself for nested groups. It
// stops at the first bad item, with the items before it already added.
Error queryBuilder::importConditions(conditionGroup& group, const utilz::JsonArray& items, int depth) {
  for (const auto& item : items) {
    if (!item.IsObject()) {
      // Quotes the bad item in the message, so a 5 in the list gives "cannot unmarshal 5 into an
      // object"; if it can't be encoded, the plain word "value" stands in.
      auto text = utilz::EncodeJSON(item);
      return NewError("failed to decode condition",
                      Error::New(Sprintf("json: cannot unmarshal %s into an object", text ? *text : "value")));
    }
    const auto& o = item.AsObject();
    if (!o.contains("operator")) return NewError("invalid condition format: missing operator");
    // The presence of "conditions" is what makes an item a group, so it is tested before anything
    // is read as a leaf. With a null there the item is still a group, an empty one.
    if (const auto* conds = member(o, "conditions")) {
      std::string op;
      Error e = readString(o, "operator", op);
      if (!e && !conds->IsNull() && !conds->IsArray()) e = typeError("\"conditions\" as a list");
      // The nested group would have depth + 1, so this refuses at the same level as the chained
      // calls do.
      if (!e && depth >= kMaxQueryDepth) e = errTooDeep();
      if (e) return NewError("failed to parse query group", e);
      auto g = newGroup(op, &group);
      // Attached before its items are read, so the parent's list already owns it during the
      // recursion.
      group.AddCondition(g);
      if (conds->IsArray())
        if (Error inner = importConditions(*g, conds->AsArray(), depth + 1)) return inner;
      continue;
    }
    QueryCondition c;
    // The reads run one after another only while no error is set, so the first failure is the one
    // reported. A missing field or negated flag isn't an error and reads as empty or false.
    Error e = readString(o, "field", c.Field);
    if (!e) e = readString(o, "operator", c.Operator);
    if (!e) e = readBool(o, "negated", c.Negated);
    if (e) return NewError("failed to parse query condition", e);
    if (const auto* v = member(o, "value")) c.Val = Value::FromJson(*v);
    group.AddCondition(std::make_shared<baseCondition>(c.Field, c.Operator, std::move(c.Val), c.Negated));
  }
  return {};
}

}  // namespace vorn::orvel::db
