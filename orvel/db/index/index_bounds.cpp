// Key windows of index conditions: equality, prefix, ranges and whole indices, for single-field
#include <algorithm>
// indices and for the components of compound indices.
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/index/index.h"

namespace vorn::orvel::db {

namespace {
// Makes an edge just past the entries of s. An exclusive lower bound starts there to skip them,
// and an inclusive upper bound ends there to take them in.
std::string withSepFF(std::string s) {
  s += kKeySep;
  s += kPrefixEnd;
  return s;
}
// The separator closes the encoded value, so an edge built for "a" does not run on into "ab".
std::string withSep(std::string s) {
  s += kKeySep;
  return s;
}
}  // namespace

// ---- single-field --------------------------------------------------------------------------

Result<keyWindow> orvelIndex::keyRangeFor(const scanBound& lower, const scanBound& upper, bool includeNulls) const {
  if (lower.open && upper.open) return fullRange(includeNulls);
  keyWindow w;
  // Encoded numbers begin with '3' to '7', so "2" and "8" enclose them all and a condition such as
  // x < 5 starts at "2". For other kinds, starting at \x01 skips null and the empty list, whose
  // encodings begin with a zero byte.
  if (lower.open) {
    if (isNumberValue(upper.value))
      w.lower = prefix_ + "2";
    else
      w.lower = includeNulls ? prefix_ : prefix_ + '\x01';
  } else {
    auto enc = encodeIndexValue(lower.value);
    if (!enc) return Unexpected(wrapErr(enc.error(), "failed to encode the lower bound"));
    w.lower = lower.inclusive ? prefix_ + *enc : withSepFF(prefix_ + *enc);
  }
  if (upper.open) {
    w.upper = isNumberValue(lower.value) ? prefix_ + "8" : prefixEnd(prefix_);
  } else {
    auto enc = encodeIndexValue(upper.value);
    if (!enc) return Unexpected(wrapErr(enc.error(), "failed to encode the upper bound"));
    // The entries of the bound's value begin with its encoding and the separator, so ending
    // exactly there leaves them out when the bound is exclusive.
    w.upper = upper.inclusive ? withSepFF(prefix_ + *enc) : withSep(prefix_ + *enc);
  }
  return w;
}

// Covers the keys that begin with the encoded value and its separator, whatever document ID
// follows.
Result<keyWindow> orvelIndex::equalityRange(const Value& v) const {
  auto enc = encodeIndexValue(v);
  if (!enc) return Unexpected(wrapErr(enc.error(), "failed to encode the value"));
  std::string lo = withSep(prefix_ + *enc);
  return keyWindow{lo, prefixEnd(lo)};
}

// Leaves out the separator on purpose: the window for "ab" has to hold "ab" itself as well as
// "abc".
Result<keyWindow> orvelIndex::prefixRange(const std::string& text) const {
  auto enc = encodeIndexValue(Value(text));
  if (!enc) return Unexpected(wrapErr(enc.error(), "failed to encode the prefix"));
  // An empty prefix matches any text, so the window is the whole index from \x01 on, which leaves
  // null entries out.
  if (enc->empty()) return keyWindow{prefix_ + '\x01', prefixEnd(prefix_)};
  return keyWindow{prefix_ + *enc, prefixEnd(prefix_ + *enc)};
}

keyWindow orvelIndex::fullRange(bool includeNulls) const {
  if (includeNulls) return {prefix_, prefixEnd(prefix_)};
  // The length 5 is needed because the literal starts with a zero byte. The window begins past the
  // null entries. The empty list, "\0[]", sorts after "\0NULL" and so stays inside.
  return {withSepFF(prefix_ + std::string("\0NULL", 5)), prefixEnd(prefix_)};
}

// Narrows all conditions on one field to the tightest pair of bounds; a side that no condition
// touches stays open. Other operators are ignored, and contradictory conditions such as > 9 with <
// 3 come back as crossed bounds.
std::pair<scanBound, scanBound> mergeRangeBounds(const std::vector<IndexableCondition>& conds) {
  scanBound lo, hi;
  for (const auto& c : conds) {
    const Value& v = c.value;
    if (c.op == OpGt) {
      // On equal values the exclusive bound wins in either order: > 5 replaces >= 5 through the >=
      // 0 test, while >= 5 cannot replace > 5 because its test is strict.
      if (lo.open || compareValues(v, lo.value) >= 0) lo = {v, false, false};
    } else if (c.op == OpGte) {
      if (lo.open || compareValues(v, lo.value) > 0) lo = {v, true, false};
    } else if (c.op == OpLt) {
      if (hi.open || compareValues(v, hi.value) <= 0) hi = {v, false, false};
    } else if (c.op == OpLte) {
      if (hi.open || compareValues(v, hi.value) < 0) hi = {v, true, false};
    } else if (c.op == OpBetween) {
      const Value::List* l = v.If<Value::List>();
      // A between condition without a list of at least two values adds no bound.
      if (!l || l->size() < 2) continue;
      const Value &a = (*l)[0], &b = (*l)[1];
      if (lo.open || compareValues(a, lo.value) > 0) lo = {a, true, false};
      if (hi.open || compareValues(b, hi.value) < 0) hi = {b, true, false};
    }
  }
  return {lo, hi};
}

// ---- compound ------------------------------------------------------------------------------

keyWindow compoundIndex::componentBand(const std::string& base, size_t k, const Value& v) const {
  // The band holds the component values of one kind. For a number the tag 'n' is 0x6e, giving "6e"
  // up to "6f"; on a descending component the inverted tag gives "91" up to "92".
  unsigned char t = compoundKindTag(v);
  if (k < fields_.size() && fields_[k].Order == SortDescending) t = static_cast<unsigned char>(~t);
  return {base + hexByte(t), base + hexByte(static_cast<unsigned char>(t + 1))};
}

Result<std::string> compoundIndex::prefixBase(const Value::List& prefixValues) const {
  if (prefixValues.empty()) return prefix_;
  auto t = encodeCompoundTuple(prefixValues, 0);
  if (!t) return Unexpected(t.error());
  return prefix_ + *t;
}

// descendingLowerKey: inverted bytes keep a text before its extensions, so on a descending
// component the values whose text is a prefix of the bound's (5 against 5.5, "a" against "ab")
// sort below the bound's own key. The window starts at the shortest such prefix: for a number
// its class, magnitude and first digit, for a string the kind alone; other kinds have none.
Result<std::string> compoundIndex::descendingLowerKey(const std::string& base, const scanBound& b) const {
  // Works on the raw bytes, not the hex form, because the cut falls between characters of the
  // number encoding. For 5.5 the raw form is "n7155" and keep becomes 4, leaving "n715", which is
  // exactly the raw form of 5.
  auto raw = encodeCompoundComponentRaw(b.value, isText());
  if (!raw) return Unexpected(raw.error());
  const std::string& s = *raw;
  size_t keep = s.size();
  if (!s.empty() && s[0] == 's') {
    keep = 1;
  } else if (s.size() > 2 && s[0] == 'n' && s[1] != '5') {
    // The repeated magnitude character is the last one of the alphabet lexEncodeDecimal picked for
    // this class, so this choice must change together with that function.
    char rep = (s[1] == '7' || s[1] == '4') ? 'z' : '0';
    size_t i = 2;
    while (i < s.size() && s[i] == rep) ++i;
    keep = std::min(s.size(), i + 2);  // the last magnitude character and the first digit
  }
  std::string out = base;
  for (size_t i = 0; i < keep; ++i) out += hexByte(static_cast<unsigned char>(~static_cast<unsigned char>(s[i])));
  // A shortened key starts the window early, so the inclusive flag no longer matters and the
  // window can hold entries outside the bound.
  if (keep < s.size()) return out;
  return b.inclusive ? withSep(out) : withSepFF(out);
}

Result<keyWindow> compoundIndex::keyRangeFor(const Value::List& prefixValues, const scanBound& lowerIn,
                                             const scanBound& upperIn) const {
  auto baseKey = prefixBase(prefixValues);
  if (!baseKey) return Unexpected(baseKey.error());
  const std::string& base = *baseKey;
  size_t k = prefixValues.size();
  // With no component left to bound, or no bound given, the equality prefix alone sets the window.
  if (k >= fields_.size() || (lowerIn.open && upperIn.open)) return keyWindow{base, prefixEnd(base)};
  bool desc = fields_[k].Order == SortDescending;
  // Larger values have smaller keys on a descending component, so the bounds trade places: x > 3
  // limits the upper end of the window.
  const scanBound& lower = desc ? upperIn : lowerIn;
  const scanBound& upper = desc ? lowerIn : upperIn;
  keyWindow w;
  if (lower.open) {
    // The open side stops at the edge of the other bound's kind, so x < 5 does not read strings or
    // booleans.
    w.lower = componentBand(base, k, upper.value).lower;
  } else if (desc) {
    auto low = descendingLowerKey(base, lower);
    if (!low) return Unexpected(low.error());
    w.lower = std::move(*low);
  } else {
    auto c = encodeCompoundComponentAt(k, lower.value);
    if (!c) return Unexpected(c.error());
    w.lower = lower.inclusive ? withSep(base + *c) : withSepFF(base + *c);
  }
  if (upper.open) {
    w.upper = componentBand(base, k, lower.value).upper;
  } else {
    auto c = encodeCompoundComponentAt(k, upper.value);
    if (!c) return Unexpected(c.error());
    // The descending branch does not look at the inclusive flag, so the entries of an exclusive
    // bound are in the window too.
    if (desc)
      w.upper = prefixEnd(base + *c);  // the bound and every extension of its text
    else
      w.upper = upper.inclusive ? withSepFF(base + *c) : withSep(base + *c);
  }
  return w;
}

Result<keyWindow> compoundIndex::existsRangeAfter(const Value::List& prefixValues) const {
  auto baseKey = prefixBase(prefixValues);
  if (!baseKey) return Unexpected(baseKey.error());
  const std::string& base = *baseKey;
  size_t k = prefixValues.size();
  if (k >= fields_.size()) return keyWindow{base, prefixEnd(base)};
  // Null is the single byte 00, or ff when inverted. It therefore sorts last on a descending
  // component, where the window ends before "ff", and first on an ascending one, where it starts
  // at "01".
  if (fields_[k].Order == SortDescending) return keyWindow{base, base + "ff"};
  return keyWindow{base + "01", prefixEnd(base)};
}

// Looks at the first component only: the window holds the entries where it is null, whatever the
// later components are.
keyWindow compoundIndex::nullRange() const {
  bool desc = !fields_.empty() && fields_[0].Order == SortDescending;
  std::string lo = withSep(prefix_ + (desc ? "ff" : "00"));
  return {lo, prefixEnd(lo)};
}

}  // namespace vorn::orvel::db
