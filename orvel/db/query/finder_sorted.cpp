// finder_sorted.cpp — the executor of plans that deliver their sort order through an index.
//
// Entry keys do not follow the value order everywhere: single-field keys carry no type tag (the
// string "711" shares the key of the number 1, booleans sit among the strings), numbers keep six
// decimals (1.0000001 shares the key of 1, and values below 5e-7 share the key of 0 while those
// below 1e-10 keep their digits), a text index folds case, and JSON texts of objects and nested
// lists order by their text. So this executor never takes key order on trust:
//
// - A stream over a single-field index ("sort_index_scan") walks the index once per value class
//   (none, empty list, booleans, numbers, texts, other) in the class order of the sort, over the
//   key ranges where that class can live, and takes a document only at the entry of its own sort
//   value (its least list element ascending, its greatest descending). Within a class, entries
//   whose keys can hide a different value order are read as a block and put in value order
//   before any is handed out: a number key with all its entries, every key near zero together, a
//   descending text with its extensions, and the whole class where no key order holds. Texts
//   with control bytes, whose keys may order them before their own prefixes, switch the run to
//   the window read below.
// - A compound plan whose one sort field is the index's last component, ascending in the index,
//   with no bound on it, walks its equality prefix in key order. Text components keep their
//   bytes in the key (hex digits after a kind byte), so within the texts key order is value
//   order, and a document met there is taken only at the entry of its own sort value, which the
//   walk meets before any other entry of it. The entries of every other kind are read as one
//   block first, put in value order and merged with the walk.
// - Every other sorted plan reads its whole window (a list field can give a match a sort value
//   outside the window) and sorts the candidates in value order.
//
// Ties are broken by document ID in the direction of the first sort field, as the in-memory sort
// does, so both give one order. A page's continuation key is the entry of the last document's
// sort value; the next page starts at the block that holds it and passes over every candidate up
// to that document's place in the order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/hex.h"
#include "orvel/db/collection_impl.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/index/index_key.h"
#include "orvel/db/query/finder.h"
#include "orvel/errors.h"

namespace vorn::orvel::db {

std::vector<Value> sortValuesOf(const utilz::JsonObject& body, const std::vector<SortField>& sort) {
  std::vector<Value> out;
  out.reserve(sort.size());
  for (const auto& s : sort) {
    const utilz::JsonValue* at = getNestedValue(body, s.Field);
    Value v = at != nullptr ? Value::FromJson(*at) : Value();
    out.push_back(sortKey(v, s.Order));
  }
  return out;
}

int compareSorted(const std::vector<Value>& a, const std::string& aID, const std::vector<Value>& b,
                  const std::string& bID, const std::vector<SortField>& sort) {
  for (size_t f = 0; f < sort.size() && f < a.size() && f < b.size(); ++f) {
    int c = compareValues(a[f], b[f]);
    if (c != 0) return sort[f].Order == SortDescending ? -c : c;
  }
  int c = aID.compare(bID);
  c = c < 0 ? -1 : c > 0 ? 1 : 0;
  return !sort.empty() && sort[0].Order == SortDescending ? -c : c;
}

namespace {

// The key ranges of one value class in a single-field index, and how its keys may be trusted.
enum class blockMode { progressive, grouped, whole };

struct classSegment {
  int cls;
  std::vector<keyWindow> ranges;  // ascending
  blockMode mode;
};

// Number keys near zero: negative values below 1e-10 ("4a".."4z"), the shared key of zero ("5")
// and positive values below 1e-10 ("6" followed by "p" or less).
constexpr std::string_view kNearZeroLow = "4a";
constexpr std::string_view kNearZeroHigh = "6q";

std::vector<classSegment> segmentsOf(const std::string& p, bool text, bool desc) {
  auto exact = [&](std::string_view v) {
    return keyWindow{p + std::string(v) + '\x1f', p + std::string(v) + "\x1f\xff"};
  };
  std::vector<classSegment> out = {
      {classNone, {exact(std::string("\0NULL", 5))}, blockMode::progressive},
      {classEmptyList, {exact(std::string("\0[]", 3))}, blockMode::progressive},
      {classBool, {exact("f"), exact("t")}, blockMode::progressive},
      {classNumber, {{p + "3", p + "8"}}, blockMode::grouped},
      {classText,
       {{p, p + "\xff"}},
       text   ? blockMode::whole
       : desc ? blockMode::grouped
              : blockMode::progressive},
      {classOther, {{p + "[", p + "\\"}, {p + "{", p + "|"}}, blockMode::whole},
  };
  if (desc) {
    std::reverse(out.begin(), out.end());
    for (auto& s : out) std::reverse(s.ranges.begin(), s.ranges.end());
  }
  return out;
}

// canonicalClass is the class a key's shape suggests, for a resume point whose document is gone.
int canonicalClass(std::string_view value) {
  if (value == std::string_view("\0NULL", 5)) return classNone;
  if (value == std::string_view("\0[]", 3)) return classEmptyList;
  if (value == "f" || value == "t") return classBool;
  if (!value.empty() && value[0] >= '3' && value[0] <= '7') return classNumber;
  if (!value.empty() && (value[0] == '[' || value[0] == '{')) return classOther;
  return classText;
}

// decodedNumberText reads a number key text back into a decimal text.
std::optional<std::string> decodedNumberText(std::string_view t) {
  static constexpr std::string_view kAsc = "0123456789abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDesc = "zyxwvutsrqponmlkjihgfedcba9876543210";
  if (t == "5") return std::string("0");
  if (t.empty()) return std::nullopt;
  const char c = t[0];
  if (c != '3' && c != '4' && c != '6' && c != '7') return std::nullopt;
  const bool negative = c == '3' || c == '4', fraction = c == '4' || c == '6';
  std::string_view body = t.substr(1);
  if (negative) {
    if (body.empty() || body.back() != '~') return std::nullopt;
    body.remove_suffix(1);
  }
  const std::string_view alpha = (!negative && !fraction) || (negative && fraction) ? kAsc : kDesc;
  size_t k = 0;
  size_t d = 0;
  while (k < body.size() && body[k] == alpha[35]) {
    d += 34;
    ++k;
  }
  if (k >= body.size()) return std::nullopt;
  size_t m = alpha.find(body[k]);
  if (m == std::string_view::npos || m > 34) return std::nullopt;
  d += m;
  ++k;
  std::string digits;
  for (; k < body.size(); ++k) {
    char x = body[k];
    if (negative) {
      size_t v = kDesc.find(x);
      if (v == std::string_view::npos || v > 9) return std::nullopt;
      x = static_cast<char>('0' + v);
    } else if (x < '0' || x > '9') {
      return std::nullopt;
    }
    digits += x;
  }
  if (digits.empty() || d > 400) return std::nullopt;
  std::string out = negative ? "-" : "";
  if (fraction) {
    out += "0." + std::string(d, '0') + digits;
  } else if (digits.size() <= d) {
    out += digits + std::string(d - digits.size(), '0');
  } else {
    out += digits.substr(0, d) + "." + digits.substr(d);
  }
  return out;
}

// canonicalNumberKey tells whether a value text is the key of a number a document can hold. A
// text spelling such a key exactly shares the entries of that number.
bool canonicalNumberKey(std::string_view t) {
  auto text = decodedNumberText(t);
  if (!text) return false;
  char* end = nullptr;
  double x = std::strtod(text->c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(x)) return false;
  auto again = lexEncodeNumber(Value(x));
  return again && *again == t;
}

// textRange: a range condition whose bounds are texts. Only texts match it, in byte order.
bool textRange(const normalizedCondition& c) {
  if (c.op == OpBetween) {
    const auto* l = extractSliceValues(c.value);
    return l != nullptr && l->size() == 2 && (*l)[0].Is<std::string>() && (*l)[1].Is<std::string>();
  }
  return (c.op == OpGt || c.op == OpGte || c.op == OpLt || c.op == OpLte) && c.value.Is<std::string>();
}

// inTextRanges tests a text against text range conditions, as the residual filter does.
bool inTextRanges(const Value& v, const std::vector<const normalizedCondition*>& ranges) {
  for (const auto* c : ranges) {
    if (c->op == OpBetween) {
      const auto& l = *extractSliceValues(c->value);
      if (compareValues(l[0], v) > 0 || compareValues(v, l[1]) > 0) return false;
      continue;
    }
    const int cmp = compareValues(v, c->value);
    if ((c->op == OpGt && cmp <= 0) || (c->op == OpGte && cmp < 0) || (c->op == OpLt && cmp >= 0) ||
        (c->op == OpLte && cmp > 0))
      return false;
  }
  return true;
}

bool hasControlByte(const Value& v) {
  const auto* s = v.If<std::string>();
  return s != nullptr && std::any_of(s->begin(), s->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

// ---- resume position -------------------------------------------------------------------------

collectionFinder::sortPosition collectionFinder::resolvePosition(const Context& ctx, const QueryPlan& plan) {
  sortPosition pos;
  if (resumeKey_.empty()) return pos;
  pos.valid = true;
  pos.key = resumeKey_;
  const auto* space = dynamic_cast<const indexKeySpace*>(plan.primaryIndex.get());
  if (space == nullptr) return pos;
  std::string id = space->getDocIDFromKey(resumeKey_);
  if (id.empty()) return pos;
  auto cand = loadCandidate(ctx, id, true);
  if (!cand || !cand->has_value()) return pos;
  const utilz::JsonObject& body = *(*cand)->second;
  const auto& sort = qb_.sortFields;
  bool placed = false;
  if (auto si = std::dynamic_pointer_cast<orvelIndex>(plan.primaryIndex); si && sort.size() == 1) {
    auto vals = sortValuesOf(body, sort);
    placed = si->entryPrefix() + si->mustEncodeIndexValue(vals[0]) + kKeySep + id == resumeKey_;
  } else {
    for (const auto& k : space->entryKeys(id, body)) placed = placed || k == resumeKey_;
  }
  if (placed) {
    pos.exact = true;
    pos.id = id;
    pos.values = sortValuesOf(body, sort);
  }
  return pos;
}

bool collectionFinder::afterPosition(const sortPosition& pos, const sortedCandidate& c, bool reverse) const {
  if (!pos.valid) return true;
  if (pos.exact) return compareSorted(c.values, c.id, pos.values, pos.id, qb_.sortFields) > 0;
  return reverse ? c.key < pos.key : c.key > pos.key;
}

// ---- the executor ----------------------------------------------------------------------------

Result<std::vector<std::string>> collectionFinder::executeSortedScan(const Context& ctx, const QueryPlan& plan,
                                                                     const scanPlan& sp, int64_t skip, int64_t max,
                                                                     int64_t readCap) {
  resumable_ = sp.resumable;
  if (sp.empty) return std::vector<std::string>{};
  const bool reverse = plan.reverse();
  sortPosition pos = resolvePosition(ctx, plan);
  std::vector<sortedCandidate> out;
  int64_t skipped = 0;
  bool full = false;
  auto emit = [&](sortedCandidate&& c) {
    if (full || !afterPosition(pos, c, reverse)) return;
    if (skipped < skip) {
      ++skipped;
      return;
    }
    out.push_back(std::move(c));
    full = max > 0 && static_cast<int64_t>(out.size()) >= max;
  };
  auto finish = [&]() {
    std::vector<std::string> ids;
    ids.reserve(out.size());
    for (auto& c : out) {
      emittedKeys_[c.id] = c.key;
      if (c.doc) docCache_[c.id] = c.doc;  // a document placed by its key alone is read when it is kept
      ids.push_back(c.id);
    }
    return ids;
  };

  if (auto ci = std::dynamic_pointer_cast<compoundIndex>(plan.primaryIndex);
      ci && plan.strategy == "compound_index_scan" && !pos.valid) {
    auto streamed = streamCompound(ctx, plan, sp, *ci, skip, max, readCap, emit, full);
    if (!streamed) return Unexpected(streamed.error());
    if (*streamed) return finish();
    out.clear();
    skipped = 0;
    full = false;
    readCapHit_ = false;
  }

  auto si = std::dynamic_pointer_cast<orvelIndex>(plan.primaryIndex);
  if ((plan.strategy == "sort_index_scan" || plan.strategy == "index_scan_sorted") && si && !pos.valid) {
    auto streamed = streamSingleFieldKeys(ctx, plan, sp, *si, skip, max, emit, full);
    if (!streamed) return Unexpected(streamed.error());
    if (*streamed) return finish();
    out.clear();
    skipped = 0;
    full = false;
  }
  if (plan.strategy == "sort_index_scan" && si && qb_.sortFields.size() == 1) {
    auto streamed = streamSingleField(ctx, plan, sp, *si, pos, skip, max, readCap, emit, full);
    if (!streamed) return Unexpected(streamed.error());
    if (*streamed) return finish();
    // The stream met texts whose keys do not follow their order: read the index whole instead.
    out.clear();
    skipped = 0;
    full = false;
    readCapHit_ = false;
  }

  std::vector<sortedCandidate> all;
  bool capHit = false;
  if (Error e = readSortedWindow(ctx, plan, sp, readCap, all, capHit)) return Unexpected(e);
  if (capHit) {
    readCapHit_ = true;
    // The order of a window larger than the cap is unknown. A stream falls back to its plan; a
    // first page of any other plan is sorted in memory from the candidates read.
    if (plan.strategy == "sort_index_scan" || pos.valid) return std::vector<std::string>{};
    sortFellBack_ = true;
    std::vector<std::string> ids;
    for (auto& c : all) {
      docCache_[c.id] = c.doc;
      ids.push_back(c.id);
    }
    return ids;
  }
  std::sort(all.begin(), all.end(), [&](const sortedCandidate& a, const sortedCandidate& b) {
    return compareSorted(a.values, a.id, b.values, b.id, qb_.sortFields) < 0;
  });
  for (auto& c : all) {
    emit(std::move(c));
    if (full) break;
  }
  return finish();
}

Error collectionFinder::readSortedWindow(const Context& ctx, const QueryPlan& plan, const scanPlan& sp, int64_t readCap,
                                         std::vector<sortedCandidate>& all, bool& capHit) {
  // The whole window, read as an unsorted scan; a continuation key here is a place in the sort,
  // not a place in the window.
  std::string resume = std::exchange(resumeKey_, std::string());
  const bool capBefore = std::exchange(readCapHit_, false);
  auto ids = scanCursor(ctx, sp, 0, 0, readCap);
  resumeKey_ = std::move(resume);
  capHit = readCapHit_;
  readCapHit_ = capBefore;
  if (!ids) return ids.error();
  const auto& sort = qb_.sortFields;
  auto si = std::dynamic_pointer_cast<orvelIndex>(plan.primaryIndex);
  const bool sortKeyed = si && sort.size() == 1 && sort[0].Field == si->Field();
  all.reserve(ids->size());
  for (auto& id : *ids) {
    DocumentPtr doc = docCache_[id];
    sortedCandidate c{id, emittedKeys_[id], sortValuesOf(queryBody(doc->JSON()), sort), doc};
    if (sortKeyed) c.key = si->entryPrefix() + si->mustEncodeIndexValue(c.values[0]) + kKeySep + id;
    all.push_back(std::move(c));
  }
  emittedKeys_.clear();
  docCache_.clear();
  return {};
}

Result<bool> collectionFinder::streamSingleField(const Context& ctx, const QueryPlan& plan, const scanPlan& sp,
                                                 const orvelIndex& si, const sortPosition& pos, int64_t skip,
                                                 int64_t max, int64_t readCap,
                                                 const std::function<void(sortedCandidate&&)>& emit, const bool& full) {
  const auto& sort = qb_.sortFields;
  const bool desc = sort[0].Order == SortDescending;
  const bool reverse = plan.reverse();
  const std::string p = si.entryPrefix();
  auto segments = segmentsOf(p, si.isText(), desc);
  auto eng = db_->EngineOf();
  if (!eng) return Unexpected(eng.error());

  // Where a resumed stream starts: the class of the last document's sort value, at the block
  // that holds its entry.
  size_t firstSegment = 0;
  std::string startKey;
  if (pos.valid) {
    std::string valuePart =
        pos.key.substr(0, pos.key.find(kKeySep, p.size())).substr(std::min(p.size(), pos.key.size()));
    int cls = pos.exact ? valueClass(pos.values[0]) : canonicalClass(valuePart);
    while (firstSegment < segments.size() && segments[firstSegment].cls != cls) ++firstSegment;
    if (firstSegment == segments.size()) return true;  // nothing can follow an unknown class
    const auto& seg = segments[firstSegment];
    if (seg.mode == blockMode::progressive) {
      startKey = reverse ? pos.key + '\0' : pos.key;
    } else if (seg.mode == blockMode::grouped) {
      std::string_view v = valuePart;
      if (seg.cls == classNumber && v >= kNearZeroLow && v < kNearZeroHigh)
        startKey = reverse ? p + std::string(kNearZeroHigh) : p + std::string(kNearZeroLow);
      else
        startKey = reverse ? p + valuePart + '\x20' : p + valuePart + kKeySep;
    }
  }

  // Pages hold what the window needs and one more entry, which closes the last block.
  const int64_t pageSize = std::clamp<int64_t>(skip + max + 1, 2, 1024);
  int64_t read = 0;
  std::unordered_set<std::string> seen;
  for (size_t segIndex = firstSegment; segIndex < segments.size() && !full; ++segIndex) {
    const auto& seg = segments[segIndex];
    std::vector<sortedCandidate> block;
    std::string blockID;
    bool blockOpen = false;
    auto closeBlock = [&] {
      std::sort(block.begin(), block.end(), [&](const sortedCandidate& a, const sortedCandidate& b) {
        return compareSorted(a.values, a.id, b.values, b.id, sort) < 0;
      });
      for (auto& c : block) {
        emit(std::move(c));
        if (full) break;
      }
      block.clear();
      blockOpen = false;
    };
    const bool extensionsFollow = seg.cls == classText && seg.mode == blockMode::grouped && reverse;
    // hasExtension looks the open block's extensions up, for a walk that ends inside the block.
    auto hasExtension = [&]() -> Result<bool> {
      if (!blockOpen || !extensionsFollow) return false;
      bool found = false;
      Error e =
          (*eng)->Iterate(ctx, p + blockID + '\0', p + blockID + kKeySep, [&](std::string_view, std::string_view) {
            found = true;
            return Result<bool>(false);
          });
      if (e) return Unexpected(e);
      return found;
    };
    auto blockOf = [&](std::string_view key) -> std::string_view {
      if (seg.mode == blockMode::whole) return {};
      std::string_view rest = key.substr(p.size());
      if (seg.cls == classNumber && rest >= kNearZeroLow && rest < kNearZeroHigh) return std::string_view("\0", 1);
      return rest.substr(0, rest.find(kKeySep));
    };
    // extendsBlock: the key lies in [p + blockID + '\0', p + blockID + kKeySep), that is, it is
    // p + blockID followed by a byte below kKeySep.
    auto extendsBlock = [&](std::string_view key) {
      const size_t at = p.size() + blockID.size();
      return key.size() > at && key.starts_with(p) && key.substr(p.size(), blockID.size()) == blockID &&
             static_cast<unsigned char>(key[at]) < static_cast<unsigned char>(kKeySep);
    };
    for (const auto& range : seg.ranges) {
      keyWindow w = range;
      if (segIndex == firstSegment && !startKey.empty()) {
        if (reverse)
          w.upper = std::min(w.upper, startKey);
        else
          w.lower = std::max(w.lower, startKey);
        if (w.lower >= w.upper) continue;
      }
      auto spec = windowSpec(plan.primaryIndex, w, reverse);
      if (!spec) return Unexpected(spec.error());
      // The cap counts the entries whose documents are read; entries passed over by their key
      // alone cost no read.
      auto opened = spec->open(0);
      if (!opened) return Unexpected(opened.error());
      IndexCursorPtr cursor = *opened;
      auto fail = [&](Error e) -> Result<bool> {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Unexpected(std::move(e));
      };
      auto stop = [&](bool result) -> Result<bool> {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return result;
      };
      while (cursor->HasMore() && !full) {
        auto got = nextIndexPage(*cursor, pageSize);
        if (!got) return fail(got.error());
        auto& [page, keys] = *got;
        if (page.empty()) break;
        documentsScanned_ += static_cast<int64_t>(page.size());
        for (size_t i = 0; i < page.size() && !full; ++i) {
          if (Error e = ctx.Err()) return fail(e);
          const std::string& id = page[i];
          const std::string& key = keys[i];
          // Walking down, the extensions of the open block's text by a control byte are the keys
          // just below its entries: the first key after the block tells whether there is one.
          if (blockOpen && extensionsFollow && extendsBlock(key)) return stop(false);
          if (seg.cls == classText) {
            // The keys of nulls, empty lists and numbers are passed over here: a text spelling one
            // of them is met in that class's own walk, which then hands the run to the window read.
            std::string_view rest = std::string_view(key).substr(p.size());
            std::string_view vp = rest.substr(0, rest.find(kKeySep));
            if (vp == std::string_view("\0NULL", 5) || vp == std::string_view("\0[]", 3) ||
                (!vp.empty() && vp[0] >= '3' && vp[0] <= '7' && canonicalNumberKey(vp)))
              continue;
          }
          if (seg.mode != blockMode::progressive) {
            std::string_view b = blockOf(key);
            if (blockOpen && b != blockID) {
              closeBlock();
              if (full) break;
            }
            if (!blockOpen) {
              blockOpen = true;
              blockID = b;
              // A descending text can have extensions by a control byte below its own entries. A
              // walk down meets them right after the block (checked above, with no read of its
              // own); a walk up would have passed them already, so it looks them up.
              if (seg.cls == classText && seg.mode == blockMode::grouped && !extensionsFollow) {
                bool found = false;
                Error e = (*eng)->Iterate(ctx, p + blockID + '\0', p + blockID + kKeySep,
                                          [&](std::string_view, std::string_view) {
                                            found = true;
                                            return Result<bool>(false);
                                          });
                if (e) return fail(e);
                if (found) return stop(false);
              }
            }
          }
          if (seen.contains(id) || !passesFilters(sp, id)) continue;
          if (readCap > 0 && read >= readCap) {
            // The walk ends inside the open block: whether that block has extensions is still
            // to be learnt, and they hand the run to the window read.
            auto ext = hasExtension();
            if (!ext) return fail(ext.error());
            if (*ext) return stop(false);
            readCapHit_ = true;
            return stop(true);  // the blocks handed out so far are in order; an open block is dropped
          }
          ++read;
          auto cand = loadCandidate(ctx, id, true);
          if (!cand) return fail(cand.error());
          if (!cand->has_value()) continue;
          auto& [doc, map] = **cand;
          Value s = sortKey(si.ExtractValue(*map), sort[0].Order);
          // Only the entry of the document's own sort value places it.
          if (p + si.mustEncodeIndexValue(s) + kKeySep + id != key) continue;
          if (valueClass(s) != seg.cls) {
            // A text on the key of a null, an empty list or a number was passed over by the text
            // walk: the order is only known from the window read.
            if (valueClass(s) == classText && seg.cls != classBool && seg.cls != classOther) return stop(false);
            continue;
          }
          seen.insert(id);
          if (sp.residual != nullptr && !evaluator_.Matches(*map, sp.residual)) continue;
          if (seg.cls == classText && hasControlByte(s)) return stop(false);
          sortedCandidate c{id, key, {std::move(s)}, doc};
          if (seg.mode == blockMode::progressive)
            emit(std::move(c));
          else
            block.push_back(std::move(c));
        }
      }
      IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
    }
    if (blockOpen && !full) closeBlock();
  }
  return true;
}

namespace {

// cleanTextKey: the value part of a single-field entry that only a text of those very bytes
// makes: no control byte, no key shared with a null, an empty list, a boolean or a number, and
// not the opening of the JSON text of an object or a list.
bool cleanTextKey(std::string_view v) {
  if (v == "t" || v == "f") return false;
  if (!v.empty() && (v[0] == '[' || v[0] == '{')) return false;
  if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return false;
  return v.empty() || v[0] < '3' || v[0] > '7' || !canonicalNumberKey(v);
}

}  // namespace

Result<bool> collectionFinder::streamSingleFieldKeys(const Context& ctx, const QueryPlan& plan, const scanPlan& sp,
                                                     const orvelIndex& si, int64_t skip, int64_t max,
                                                     const std::function<void(sortedCandidate&&)>& emit,
                                                     const bool& full) {
  // While the index has held no list, every document has one entry, at its own value, so an
  // entry whose key only a text can make gives the document's sort value. With every condition
  // a text range of the sort field, that value also decides the conditions, and a walk of the
  // window in key order hands out the texts in their order: a key that could belong to another
  // value (or to a text with control bytes, which key order does not place) hands the run back.
  // Walking down with no condition, the objects and lists that sort above every text must be
  // absent; walking up, the values below the texts could be anywhere, so a range is required.
  const auto& sort = qb_.sortFields;
  const bool reverse = plan.reverse();
  if (si.isText() || sort.size() != 1 || sort[0].Field != si.Field() || sp.specs.size() != 1 || !sp.filters.empty() ||
      si.heldLists())
    return false;
  normalizedQuery nq = normalizeQuery(qb_.rootGroup.get());
  if (!nq.rootIsPlainAnd) return false;
  std::vector<const normalizedCondition*> ranges;
  for (const auto& c : nq.conditions) {
    if (!c.required || c.negated || c.field != si.Field() || !textRange(c)) return false;
    ranges.push_back(&c);
  }
  const bool descending = sort[0].Order == SortDescending;
  if (ranges.empty() && (!descending || !reverse)) return false;
  const std::string p = si.entryPrefix();
  auto eng = db_->EngineOf();
  if (!eng) return Unexpected(eng.error());
  auto anyKey = [&](const std::string& lo, const std::string& hi) -> Result<bool> {
    bool found = false;
    Error e = (*eng)->Iterate(ctx, lo, hi, [&](std::string_view, std::string_view) {
      found = true;
      return Result<bool>(false);
    });
    if (e) return Unexpected(e);
    return found;
  };
  if (ranges.empty())
    for (const auto& [lo, hi] : {std::pair{p + "[", p + "\\"}, std::pair{p + "{", p + "|"}}) {
      auto other = anyKey(lo, hi);
      if (!other) return Unexpected(other.error());
      if (*other) return false;
    }
  if (!noExpiredDocuments(ctx)) return false;

  auto spec = windowSpec(plan.primaryIndex, sp.specs[0].window, reverse);
  if (!spec) return Unexpected(spec.error());
  auto opened = spec->open(0);
  if (!opened) return Unexpected(opened.error());
  IndexCursorPtr cursor = *opened;
  auto stop = [&](bool result) -> Result<bool> {
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
    return result;
  };
  const int64_t pageSize = std::clamp<int64_t>(skip + max + 1, 2, 1024);
  std::string last;  // the value of the last entry met
  while (cursor->HasMore() && !full) {
    auto got = nextIndexPage(*cursor, pageSize);
    if (!got) {
      IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
      return Unexpected(got.error());
    }
    auto& [page, keys] = *got;
    if (page.empty()) break;
    if (keys.size() != page.size()) return stop(false);
    documentsScanned_ += static_cast<int64_t>(page.size());
    for (size_t i = 0; i < page.size() && !full; ++i) {
      std::string_view rest = std::string_view(keys[i]).substr(std::min(p.size(), keys[i].size()));
      const size_t sep = rest.find(kKeySep);
      if (sep == std::string_view::npos) return stop(false);
      std::string_view value = rest.substr(0, sep);
      if (!cleanTextKey(value)) return stop(false);
      last.assign(value);
      Value v = Value(std::string(value));
      if (!inTextRanges(v, ranges)) continue;
      emit(sortedCandidate{std::string(rest.substr(sep + 1)), keys[i], {std::move(v)}, nullptr});
    }
    if (Error e = ctx.Err()) {
      IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
      return Unexpected(e);
    }
  }
  IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
  // Walking down, the extensions of the last text by a control byte lie just below its entries
  // and sort above it: were there any, the walk would have handed them out too late.
  if (reverse && full) {
    auto ext = anyKey(p + last + '\0', p + last + kKeySep);
    if (!ext) return Unexpected(ext.error());
    if (*ext) return false;
  }
  // A list written while the walk ran may have been met away from its sort value.
  return !si.heldLists();
}

bool collectionFinder::noExpiredDocuments(const Context& ctx) const {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto [start, end] = makeTtlDataKeyIteratorPrefixes(now);
  bool found = false;
  Error e = db_->engine().Iterate(ctx, start, end, [&](std::string_view, std::string_view) {
    found = true;
    return Result<bool>(false);
  });
  return !e && !found;
}

Result<bool> collectionFinder::streamCompound(const Context& ctx, const QueryPlan& plan, const scanPlan& sp,
                                              const compoundIndex& ci, int64_t skip, int64_t max, int64_t readCap,
                                              const std::function<void(sortedCandidate&&)>& emit, const bool& full) {
  const auto& sort = qb_.sortFields;
  const auto fields = ci.Fields();
  const size_t k = plan.compoundPrefixValues.size();
  // A text index folds case, a descending component keeps a text before its extensions, and a
  // component after the sort field would order ties by itself instead of by ID.
  // A bound on the sort component keeps the window inside its own values (and its value kind),
  // while a list can give a matching document a sort value outside it: such a window is walked
  // only while the index has held no list (checked again once the walk is done), else read whole.
  const bool reverse = plan.reverse();
  const bool bounded = !plan.compoundRangeLo.open || !plan.compoundRangeHi.open;
  if (ci.isText() || ci.version() < 3 || sort.size() != 1 || k + 1 != fields.size() ||
      fields[k].Field != sort[0].Field || fields[k].Order == SortDescending || fields[k].Presence ||
      sp.specs.size() != 1 || (bounded && ci.heldLists()) || plan.compoundSuffixExists)
    return false;
  auto tuple = ci.encodeCompoundTuple(plan.compoundPrefixValues, 0);
  if (!tuple) return false;
  const std::string base = ci.entryPrefix() + *tuple;
  const keyWindow whole = sp.specs[0].window;
  keyWindow texts = ci.componentBand(base, k, Value(std::string()));
  texts.lower = std::max(texts.lower, whole.lower);
  texts.upper = std::min(texts.upper, whole.upper);
  // textEntryOf is where the walk over the texts places a document: the start of its entry for a
  // text sort value, none for any other.
  auto textEntryOf = [&](const Value& s) -> std::optional<std::string> {
    if (compoundKindTag(s) != 's') return std::nullopt;
    auto c = ci.encodeCompoundComponentAt(k, s);
    if (!c) return std::nullopt;
    return base + *c + std::string(1, kKeySep);
  };
  const int64_t pageSize = std::clamp<int64_t>(skip + max + 1, 2, 1024);
  int64_t read = 0;
  std::unordered_set<std::string> seen;

  // keysDecide: every condition of the query is a text equality of the prefix, a "$exists" true
  // of a presence component of the prefix, or a text range of the sort component in a bounded
  // walk. A text component holds the text's bytes, so an entry in the prefix decides the
  // conditions and its component is the sort value the walk places it by (and tests the ranges
  // against); with no expired document stored, the walk reads no document of its own.
  bool keysDecide = false;
  std::vector<const normalizedCondition*> sortRanges;
  normalizedQuery nq = normalizeQuery(qb_.rootGroup.get());
  {
    keysDecide = nq.rootIsPlainAnd && !nq.conditions.empty() && sp.filters.empty();
    for (const auto& c : nq.conditions) {
      bool decided = false;
      if (c.required && !c.negated && c.op == OpEq && c.value.Is<std::string>())
        for (size_t j = 0; j < k; ++j)
          decided = decided || (!fields[j].Presence && fields[j].Field == c.field &&
                                plan.compoundPrefixValues[j].Is<std::string>() &&
                                plan.compoundPrefixValues[j].Get<std::string>() == c.value.Get<std::string>());
      if (c.required && c.op == OpExists && c.exists)
        for (size_t j = 0; j < k; ++j) decided = decided || (fields[j].Presence && fields[j].Field == c.field);
      if (bounded && c.required && !c.negated && c.field == fields[k].Field && textRange(c)) {
        decided = true;
        sortRanges.push_back(&c);
      }
      keysDecide = keysDecide && decided;
    }
    keysDecide = keysDecide && noExpiredDocuments(ctx);
  }
  // sortValueOfKey reads the text component of an entry of the walk.
  auto sortValueOfKey = [&](std::string_view key) -> std::optional<Value> {
    std::string_view rest = key.substr(std::min(base.size(), key.size()));
    auto raw = HexDecode(rest.substr(0, rest.find(kKeySep)));
    if (!raw || raw->empty() || (*raw)[0] != 's') return std::nullopt;
    return Value(raw->substr(1));
  };

  // The block: every entry outside the texts, read whole. A document with a text sort value is
  // left to the walk when it has that text's entry (it has none when its component lists gave too
  // many tuples and were indexed whole).
  std::vector<sortedCandidate> block;
  for (const keyWindow& w : {keyWindow{whole.lower, std::min(texts.lower, whole.upper)},
                             keyWindow{std::max(texts.upper, whole.lower), whole.upper}}) {
    if (w.lower >= w.upper) continue;
    auto spec = windowSpec(plan.primaryIndex, w, false);
    if (!spec) return Unexpected(spec.error());
    auto opened = spec->open(0);
    if (!opened) return Unexpected(opened.error());
    IndexCursorPtr cursor = *opened;
    while (cursor->HasMore()) {
      auto got = nextIndexPage(*cursor, 1024);
      if (!got) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return Unexpected(got.error());
      }
      auto& [page, keys] = *got;
      if (page.empty()) break;
      documentsScanned_ += static_cast<int64_t>(page.size());
      for (size_t i = 0; i < page.size(); ++i) {
        const std::string& id = page[i];
        if (seen.contains(id) || !passesFilters(sp, id)) continue;
        if (Error e = ctx.Err()) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return Unexpected(e);
        }
        if (readCap > 0 && read >= readCap) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return false;
        }
        ++read;
        auto cand = loadCandidate(ctx, id, true);
        if (!cand) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return Unexpected(cand.error());
        }
        if (!cand->has_value()) continue;
        seen.insert(id);
        auto& [doc, map] = **cand;
        auto values = sortValuesOf(*map, sort);
        if (auto at = textEntryOf(values[0])) {
          auto entries = ci.entryKeys(id, *map);
          if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(*at); })) {
            seen.erase(id);
            continue;
          }
        }
        if (sp.residual != nullptr && !evaluator_.Matches(*map, sp.residual)) continue;
        block.push_back(sortedCandidate{id, i < keys.size() ? keys[i] : std::string(), std::move(values), doc});
      }
    }
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
  }
  std::sort(block.begin(), block.end(), [&](const sortedCandidate& a, const sortedCandidate& b) {
    return compareSorted(a.values, a.id, b.values, b.id, sort) < 0;
  });
  size_t nextBlock = 0;
  auto place = [&](sortedCandidate&& c) {
    while (!full && nextBlock < block.size() &&
           compareSorted(block[nextBlock].values, block[nextBlock].id, c.values, c.id, sort) < 0)
      emit(std::move(block[nextBlock++]));
    if (!full) emit(std::move(c));
  };

  // The walk over the texts, its documents read a page at a time.
  if (texts.lower < texts.upper) {
    auto spec = windowSpec(plan.primaryIndex, texts, reverse);
    if (!spec) return Unexpected(spec.error());
    auto opened = spec->open(0);
    if (!opened) return Unexpected(opened.error());
    IndexCursorPtr cursor = *opened;
    auto fail = [&](Error e) -> Result<bool> {
      IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
      return Unexpected(std::move(e));
    };
    while (cursor->HasMore() && !full) {
      auto got = nextIndexPage(*cursor, pageSize);
      if (!got) return fail(got.error());
      auto& [page, keys] = *got;
      if (page.empty()) break;
      if (keys.size() != page.size()) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return false;
      }
      documentsScanned_ += static_cast<int64_t>(page.size());
      if (keysDecide) {
        for (size_t i = 0; i < page.size() && !full; ++i) {
          if (seen.contains(page[i])) continue;
          auto v = sortValueOfKey(keys[i]);
          if (!v) {
            IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
            return false;
          }
          seen.insert(page[i]);
          if (!inTextRanges(*v, sortRanges)) continue;
          place(sortedCandidate{page[i], keys[i], {std::move(*v)}, nullptr});
        }
        if (Error e = ctx.Err()) return fail(e);
        continue;
      }
      std::vector<size_t> run;
      std::vector<std::string> runIDs;
      for (size_t i = 0; i < page.size(); ++i) {
        if (seen.contains(page[i]) || !passesFilters(sp, page[i])) continue;
        run.push_back(i);
        runIDs.push_back(page[i]);
      }
      if (readCap > 0 && read + static_cast<int64_t>(run.size()) > readCap) {
        IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
        return false;
      }
      read += static_cast<int64_t>(run.size());
      if (Error e = ctx.Err()) return fail(e);
      auto loaded = loadCandidates(ctx, runIDs, std::vector<bool>(runIDs.size(), true));
      if (!loaded) return fail(loaded.error());
      for (size_t r = 0; r < run.size() && !full; ++r) {
        auto& cand = (*loaded)[r];
        if (!cand.has_value()) continue;
        const std::string& id = runIDs[r];
        const std::string& key = keys[run[r]];
        if (seen.contains(id)) continue;
        auto& [doc, map] = *cand;
        auto values = sortValuesOf(*map, sort);
        // The walk meets a document first at the entry of its own sort value; one met elsewhere
        // (its sort value outside the walk's window) cannot be placed here.
        auto at = textEntryOf(values[0]);
        if (!at || !key.starts_with(*at)) {
          IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
          return false;
        }
        seen.insert(id);
        if (sp.residual != nullptr && !evaluator_.Matches(*map, sp.residual)) continue;
        place(sortedCandidate{id, key, std::move(values), doc});
      }
    }
    IgnoreError(cursor->Close(), "the cursor was only read; its close has nothing to report");
  }
  while (!full && nextBlock < block.size()) emit(std::move(block[nextBlock++]));
  // A list written while the bounded walk ran may have been met away from its sort value.
  return !(bounded && ci.heldLists());
}

}  // namespace vorn::orvel::db
