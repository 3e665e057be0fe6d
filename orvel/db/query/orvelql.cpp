// orvelql.cpp — OrvelQL, the text form of a query: the builder calls written as a chain of method
// calls joined by dots, such as where(age >= 18).and(name startsWith 'A').sortBy(name desc).
//
// The reader replays each call on the builder; the writer turns a builder's query back into text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "orvel/db/compare.h"
#include "orvel/db/database_util.h"
#include "orvel/db/query/query_builder.h"
#include "orvel/errors.h"
#include "utilz/text.h"

namespace vorn::orvel::db {

// ---- writer ----------------------------------------------------------------------------------

namespace {

// Writes a time in UTC as "2024-03-01 10:20:30.005 +0000 UTC". The fraction and its dot are left
// out when the time falls on a whole second.
std::string formatTime(TimePoint t) {
  // floor rounds toward the past, also for times before 1970, so the remainder is never negative.
  // A quarter second before the epoch gives second -1 and 750000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    std::string frac = std::to_string(nanos);
    // The count has lost its leading zeros, so it is padded to nine digits before trailing zeros
    // go. 5000000 becomes "005000000" and then "005"; without the padding it would read as half a
    // second.
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// NaN and the infinities get fixed spellings that strtod accepts, so parseFloat can read them back
// as doubles.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return FormatFloat(d);
}

// Works in mutual recursion with formatValue, so a list inside a list comes out as nested
// brackets. A value that is not a list is written as a list of one, because the reader's "in"
// insists on an opening bracket.
std::string formatArrayValue(const Value& v) {
  const auto* list = v.If<Value::List>();
  if (list == nullptr) return "[" + renderValue(v) + "]";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += formatValue((*list)[i]);
  }
  return out + "]";
}

// Gives the text between the parentheses of a where, and or or call. Negation is not visible here;
// the callers put it into the method name. An operator with no text form yields an empty string.
std::string conditionToOrvelQL(const ConditionExpression& c) {
  const std::string& f = c.GetField();
  const std::string& op = c.GetOperator();
  const Value& v = c.GetValue();
  auto bin = [&](std::string_view sym) { return f + " " + std::string(sym) + " " + formatValue(v); };
  if (op == OpEq) return bin("=");
  if (op == OpGt) return bin(">");
  if (op == OpGte) return bin(">=");
  if (op == OpLt) return bin("<");
  if (op == OpLte) return bin("<=");
  if (op == OpIn) return f + " in " + formatArrayValue(v);
  if (op == OpBetween) {
    const auto* l = v.If<Value::List>();
    // The text form has room for exactly two bounds, and this check also guards the two index
    // reads below.
    if (l == nullptr || l->size() != 2) return {};
    return f + " between " + formatValue((*l)[0]) + " and " + formatValue((*l)[1]);
  }
  if (op == OpExists) return bin("exists");
  if (op == OpContains) return bin("contains");
  if (op == OpStartsWith) return bin("startsWith");
  if (op == OpEndsWith) return bin("endsWith");
  if (op == OpHasSubstring) return bin("hasSubstring");
  return {};
}

// Negation is an optional interface beside ConditionNode, so it is looked up at run time. A node
// that does not implement it counts as not negated.
bool negatedNode(const ConditionNode& n) {
  auto* r = dynamic_cast<const conditionNegationReporter*>(&n);
  return r != nullptr && r->IsNegated();
}

// Maps a plain call name to the negated name that parseMethodCall understands. A name without a
// negated form passes through unchanged.
std::string negatedName(std::string_view name) {
  if (name == "where") return "whereNot";
  if (name == "or") return "orNot";
  if (name == "and") return "andNot";
  return std::string(name);
}

// Declared ahead because groupBlock and groupInner call each other to write nested groups.
void groupInner(std::string& out, const ConditionGroup& g, int depth, bool pretty);

void groupBlock(std::string& out, const ConditionGroup& g, int depth, bool pretty, std::string_view method) {
  out += ".";
  out += method;
  out += "()";
  groupInner(out, g, depth + 1, pretty);
  out += ".endGroup()";
}

// Writes the members of a group, without the call that opens it. In pretty mode each member starts
// on a new line, indented two spaces per depth: members of a top-level group have depth 1 and two
// spaces, those of a group inside it four.
void groupInner(std::string& out, const ConditionGroup& g, int depth, bool pretty) {
  const auto& op = g.GetOperator();
  bool first = true;
  for (const auto& item : g.GetConditions()) {
    if (pretty) {
      out += "\n";
      out.append(2 * static_cast<size_t>(depth), ' ');
    }
    std::string name;
    if (op == OpOr)
      name = first ? "where" : "or";
    else if (op == OpAnd || op == OpNot)
      name = first ? "where" : "and";
    first = false;
    if (!item) continue;
    if (const auto* c = item->AsExpression()) {
      if (negatedNode(*item)) name = negatedName(name);
      out += "." + name + "(" + conditionToOrvelQL(*c) + ")";
    } else if (const auto* sub = item->AsGroup()) {
      const auto& sop = sub->GetOperator();
      std::string_view m = sop == OpOr ? "orGroup" : sop == OpAnd ? "andGroup" : sop == OpNot ? "notGroup" : "";
      if (m.empty()) {
        groupInner(out, *sub, depth + 1, pretty);
        out += ".endGroup()";
      } else {
        // The subgroup's opening call sits at this depth, and groupBlock adds one for its members.
        groupBlock(out, *sub, depth, pretty, m);
      }
    }
  }
}

// Writes the whole condition tree. An "and" root needs no wrapper and becomes a plain chain of
// calls, while an "or" or "not" root is wrapped in one group whose method name carries the
// operator. An empty root writes nothing.
void rootToOrvelQL(std::string& out, const ConditionGroup& root, bool pretty) {
  const auto& items = root.GetConditions();
  if (items.empty()) return;
  const auto& op = root.GetOperator();
  if (op == OpOr) return groupBlock(out, root, 0, pretty, "orGroup");
  if (op == OpNot) return groupBlock(out, root, 0, pretty, "notGroup");
  const bool isAnd = op == OpAnd;
  bool first = true;
  for (const auto& item : items) {
    if (pretty && !first) out += "\n";
    const bool wasFirst = first;
    first = false;
    if (!item) continue;
    if (const auto* c = item->AsExpression()) {
      std::string name = isAnd ? (wasFirst ? "where" : "and") : "";
      if (negatedNode(*item)) name = negatedName(name);
      out += "." + name + "(" + conditionToOrvelQL(*c) + ")";
    } else if (const auto* g = item->AsGroup()) {
      const auto& gop = g->GetOperator();
      std::string_view m;
      if (isAnd)
        m = gop == OpAnd ? "andGroup" : gop == OpNot ? (wasFirst ? "notGroup" : "andNotGroup") : "orGroup";
      else
        m = gop == OpOr ? "orGroup" : gop == OpAnd ? "andGroup" : gop == OpNot ? "notGroup" : "";
      if (m.empty()) {
        groupInner(out, *g, 1, pretty);
        out += ".endGroup()";
      } else {
        groupBlock(out, *g, 0, pretty, m);
      }
    }
  }
}

}  // namespace

// Gives the literal form that parseValue reads. Kind is not always kept on the way back: anything
// written in quotes, times included, is read as a string.
std::string formatValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.Get<bool>() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.Get<int64_t>());
    case Value::Kind::Uint:
      return std::to_string(v.Get<uint64_t>());
    case Value::Kind::Double:
      return formatFloat(v.Get<double>());
    case Value::Kind::Float:
      return formatFloat(static_cast<double>(v.Get<float>()));
    case Value::Kind::Number:
      // A JSON number keeps its own digits; passing it through a double could round them.
      return v.Get<JsonNumber>().text;
    case Value::Kind::String:
      return "\"" + v.Get<std::string>() + "\"";
    case Value::Kind::List:
      return formatArrayValue(v);
    case Value::Kind::Time:
      return "\"" + formatTime(v.Get<TimePoint>()) + "\"";
    default:
      return "\"" + renderValue(v) + "\"";
  }
}

// Writes conditions first, then skip, limit, sorting and index. The builder is not const because
// closeGroups runs on it before the tree is read. The text starts with a dot, which the tokenizer
// accepts since it drops the empty piece before it.
std::string exportOrvelQL(queryBuilder& b, bool pretty) {
  b.closeGroups();
  std::string out;
  rootToOrvelQL(out, *b.rootGroup, pretty);
  auto call = [&](const std::string& text) {
    if (pretty && !out.empty()) out += "\n";
    out += text;
  };
  // Zero or less means not set for skip and limit, so neither is written then.
  if (b.skip > 0) call(Sprintf(".skip(%d)", b.skip));
  if (b.limit > 0) call(Sprintf(".limit(%d)", b.limit));
  // The first sort field must be sortBy and later ones thenBy, so two fields give .sortBy(name
  // desc) and .thenBy(age asc), in the order of their priority.
  for (size_t i = 0; i < b.sortFields.size(); ++i)
    call(Sprintf(".%s(%s %s)", i == 0 ? "sortBy" : "thenBy", b.sortFields[i].Field,
                 b.sortFields[i].Order == SortDescending ? "desc" : "asc"));
  if (!b.usingIndex.empty()) call(Sprintf(".usingIndex(%s)", b.usingIndex));
  return out;
}

// ---- reader ----------------------------------------------------------------------------------

namespace {

// The result is a view into the caller's text and must not outlive it. The casts to unsigned char
// matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(a, e - a);
}

// quoteState follows the quoting rule: a quote not directly after a backslash opens quoting when
// none is open and closes it when it is the character that opened it.
struct quoteState {
  // Holds the quote character that opened the current quoting, or 0 outside quotes. Keeping the
  // character itself lets the apostrophe in "it's" pass without closing anything.
  char open = 0;
  // step looks at s[i]; true when the character is a quote that changed the state.
  bool step(std::string_view s, size_t i) {
    char c = s[i];
    if ((c != '"' && c != '\'') || (i > 0 && s[i - 1] == '\\')) return false;
    if (open == 0) {
      open = c;
      return true;
    }
    if (c == open) {
      open = 0;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool quoted() const { return open != 0; }
};

// A blank is only noted when seen and written before the next visible character, and only if
// something precedes it. That drops blanks at both ends and lets the patterns of
// parseSimpleCondition rely on single spaces.
std::string normalizeWhitespace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Removes one pair of parentheses, and only if that pair spans the whole text. "(a = 1)" becomes
// "a = 1", but in "(a = 1) and (b = 2)" the depth is back to 0 at index 6, before the end, so the
// text stays as it is.
std::string_view stripEnclosingParens(std::string_view s) {
  s = trim(s);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return s;
  quoteState q;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // step is true on the opening and closing quote and quoted is true for what lies between, so
    // together they skip a quoted stretch with its quotes. step has to run for each character in
    // order, hence it comes first.
    if (q.step(s, i) || q.quoted()) continue;
    if (s[i] == '(')
      ++depth;
    else if (s[i] == ')') {
      --depth;
      if (depth == 0 && i != s.size() - 1) return s;
    }
  }
  return trim(s.substr(1, s.size() - 2));
}

bool indexOutsideQuotes(std::string_view s, std::string_view needle) {
  quoteState q;
  for (size_t i = 0; i < s.size(); ++i) {
    if (q.step(s, i) || q.quoted()) continue;
    // substr shortens itself near the end of the text, so the comparison there fails instead of
    // reading past it.
    if (s.substr(i, needle.size()) == needle) return true;
  }
  return false;
}

// A keyword counts only with a space on both sides, so "and" is not found in "android" nor at
// either end of the text. The text may be in any case, but kw must be given in lower case.
bool matchesKeywordAt(std::string_view s, size_t pos, std::string_view kw) {
  if (pos == 0 || s[pos - 1] != ' ') return false;
  size_t after = pos + kw.size();
  if (after >= s.size() || s[after] != ' ') return false;
  for (size_t i = 0; i < kw.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != kw[i]) return false;
  return true;
}

// logicalWords tells which top-level logical words a condition holds ("and" of a between aside).
struct logicalWords {
  bool andFound = false;
  bool orFound = false;
};

// Looks only outside quotes, parentheses and brackets. In "age between 1 and 5 and x = 2" the
// first "and" belongs to the between and is used up by betweenPending; the second sets andFound.
logicalWords topLevelLogicalOperator(std::string_view s) {
  logicalWords found;
  quoteState q;
  int parens = 0, brackets = 0;
  bool betweenPending = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (q.step(s, i) || q.quoted()) continue;
    char c = s[i];
    if (c == '(') {
      ++parens;
      continue;
    }
    if (c == ')') {
      // Stopping at 0 keeps a stray closing parenthesis from driving the count negative, which
      // would hide every later keyword.
      parens = std::max(0, parens - 1);
      continue;
    }
    if (c == '[') {
      ++brackets;
      continue;
    }
    if (c == ']') {
      brackets = std::max(0, brackets - 1);
      continue;
    }
    if (parens != 0 || brackets != 0) continue;
    if (matchesKeywordAt(s, i, "between")) {
      betweenPending = true;
      // Moves to the last letter of the word, so the loop's own step lands on the blank after it.
      // That blank must be seen again as the one before a following keyword.
      i += 6;
    } else if (matchesKeywordAt(s, i, "and")) {
      if (!betweenPending) found.andFound = true;
      betweenPending = false;
      i += 2;
    } else if (matchesKeywordAt(s, i, "or")) {
      found.orFound = true;
      i += 1;
    }
  }
  return found;
}

// Cuts a compound condition at its top-level keyword, following the same nesting rules as
// topLevelLogicalOperator. "age between 1 and 5 and x = 2" gives "age between 1 and 5" and "x =
// 2". Quotes are copied along, since parseValue needs them to recognise strings.
std::vector<std::string> splitLogicalExpressions(std::string_view text, bool orWord) {
  std::string_view kw = orWord ? "or" : "and";
  std::string_view s = stripEnclosingParens(text);
  std::vector<std::string> parts;
  std::string cur;
  quoteState q;
  int parens = 0, brackets = 0;
  bool betweenPending = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (q.step(s, i) || q.quoted()) {
      cur += c;
      continue;
    }
    if (c == '(')
      ++parens;
    else if (c == ')')
      parens = std::max(0, parens - 1);
    else if (c == '[')
      ++brackets;
    else if (c == ']')
      brackets = std::max(0, brackets - 1);
    else if (parens == 0 && brackets == 0) {
      if (matchesKeywordAt(s, i, "between")) {
        betweenPending = true;
      } else if (matchesKeywordAt(s, i, kw)) {
        // This "and" separates the two bounds, so it falls through and is copied into the current
        // part.
        if (!orWord && betweenPending) {
          betweenPending = false;
        } else {
          std::string_view part = trim(cur);
          if (!part.empty()) parts.emplace_back(part);
          cur.clear();
          i += kw.size();  // the keyword and the blank after it
          continue;
        }
      }
    }
    cur += c;
  }
  if (std::string_view part = trim(cur); !part.empty()) parts.emplace_back(part);
  return parts;
}

// firstUnescaped finds the first quote character q after position 0 not preceded by a backslash.
size_t firstUnescaped(std::string_view s, char q) {
  // Position 0 holds the opening quote, so the search for the closing one starts after it.
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] == q && s[i - 1] != '\\') return i;
  return std::string_view::npos;
}

// True only if the quote opened at the start closes at the very last character. "a" and "b" taken
// as one text begins and ends with a quote but is not quoted whole.
bool quotedWhole(std::string_view s) {
  if (s.size() < 2 || (s[0] != '"' && s[0] != '\'')) return false;
  return firstUnescaped(s, s[0]) == s.size() - 1;
}

std::string unquoteFieldName(std::string_view s) {
  s = trim(s);
  if (quotedWhole(s)) return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

bool parseInt64(std::string_view s, int64_t& out) {
  auto v = utilz::ParseInt64(s);
  if (!v) return false;
  out = *v;
  return true;
}

// strtod skips leading blanks and stops at the first character it cannot use, so both ends are
// checked here: "1e3" gives 1000, while "12abc" is refused. The copy supplies the terminating zero
// that strtod needs.
bool parseFloat(std::string_view s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string text(s);
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// The order of the tests decides the type. Quoted text is a string even if it reads true or 5, and
// integers are tried before floats, so 18 stays an integer and 18.5 becomes a double. Anything
// left is taken as an unquoted string, as in name = Anna.
Value parseValue(std::string_view text) {
  std::string_view t = trim(text);
  if (quotedWhole(t)) return Value(std::string(t.substr(1, t.size() - 2)));
  if (t == "true") return Value(true);
  if (t == "false") return Value(false);
  if (t == "null") return Value();
  int64_t i = 0;
  if (parseInt64(t, i)) return Value(i);
  double d = 0;
  if (parseFloat(t, d)) return Value(d);
  return Value(std::string(t));
}

// Splits the inside of an "in" array at commas outside quotes. An empty item between commas is
// kept, but an empty last one is not, so "[]" gives an empty list and "1," a single item.
std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  char open = 0;
  for (char c : s) {
    if ((c == '"' || c == '\'') && (open == 0 || c == open || cur.empty())) {
      open = open == 0 ? c : (c == open ? 0 : open);
      continue;
    }
    if (c == ',' && open == 0) {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// One parsed comparison. The value is a list for "in" and "between" and a single value for the
// other operators.
struct simpleCondition {
  std::string field;
  std::string op;
  Value value;
};

struct pattern {
  std::string_view text;
  std::string_view op;
};
// The order is binding, because the first entry found anywhere in the text wins, not the one that
// occurs earliest. ">=" must precede ">" and "=": "age>=18" would otherwise split at ">" and leave
// "=18" as the value.
constexpr pattern kPatterns[] = {
    {" exists ", OpExists},
    {" in ", OpIn},
    {" contains ", OpContains},
    {" hasSubstring ", OpHasSubstring},
    {" startsWith ", OpStartsWith},
    {" endsWith ", OpEndsWith},
    {" >= ", OpGte},
    {" <= ", OpLte},
    {" = ", OpEq},
    {" > ", OpGt},
    {" < ", OpLt},
    {" exists", OpExists},
    {" in", OpIn},
    {" contains", OpContains},
    {" hasSubstring", OpHasSubstring},
    {" startsWith", OpStartsWith},
    {" endsWith", OpEndsWith},
    {">=", OpGte},
    {"<=", OpLte},
    {"=", OpEq},
    {">", OpGt},
    {"<", OpLt},
};

// Turns one comparison without logical words into field, operator and value. "between" is tried
// before the table because its form has three parts.
Result<simpleCondition> parseSimpleCondition(std::string_view text) {
  std::string t = normalizeWhitespace(stripEnclosingParens(text));
  if (indexOutsideQuotes(t, "!="))
    return Unexpected(Error::New(
        Sprintf("unsupported operator %q in condition %q; use whereNot/andNot/orNot for inequality", "!=", t)));
  if (size_t b = t.find(" between "); b != std::string::npos && t.find(" and ") != std::string::npos) {
    // 9 is the length of " between " and 5 below that of " and ". In "age between 1 and 5", b is
    // 3, the rest is "1 and 5" and a is 1, which gives the bounds 1 and 5.
    std::string_view rest = std::string_view(t).substr(b + 9);
    size_t a = rest.find(" and ");
    // The test above finds " and " anywhere in the text, so it may stand only before " between ",
    // leaving none to separate the bounds.
    if (a == std::string_view::npos) return Unexpected(Error::New(Sprintf("invalid between expression: %s", t)));
    return simpleCondition{unquoteFieldName(std::string_view(t).substr(0, b)), std::string(OpBetween),
                           Value(Value::List{parseValue(rest.substr(0, a)), parseValue(rest.substr(a + 5))})};
  }
  for (const auto& p : kPatterns) {
    size_t at = t.find(p.text);
    if (at == std::string::npos) continue;
    simpleCondition out{unquoteFieldName(std::string_view(t).substr(0, at)), std::string(p.op), Value()};
    std::string_view rest = trim(std::string_view(t).substr(at + p.text.size()));
    if (p.op == OpExists) {
      // A bare "email exists" means true; "email exists false" asks for the opposite.
      if (rest.empty() || rest == "true")
        out.value = true;
      else if (rest == "false")
        out.value = false;
      else
        return Unexpected(Error::New(Sprintf("invalid value for EXISTS operator: %s", rest)));
    } else if (p.op == OpIn) {
      if (rest.empty() || rest[0] != '[')
        return Unexpected(Error::New(Sprintf("invalid array format for IN operator: %s", rest)));
      int depth = 0;
      size_t close = std::string_view::npos;
      // Counts nested brackets to find the one that closes the array. For "[1, 2]" close is 5, and
      // the substr below takes the four characters "1, 2".
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '[')
          ++depth;
        else if (rest[i] == ']' && --depth == 0) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos)
        return Unexpected(Error::New(Sprintf("missing closing bracket for IN operator array: %s", rest)));
      Value::List items;
      for (const auto& item : splitCSV(rest.substr(1, close - 1))) items.push_back(parseValue(trim(item)));
      out.value = Value(std::move(items));
    } else {
      // "name =" with nothing after it compares with the empty string and is not an error.
      out.value = rest.empty() ? Value(std::string()) : parseValue(rest);
    }
    return out;
  }
  return Unexpected(Error::New(Sprintf("invalid expression, no operator found: %s", t)));
}

// Replays method calls on a builder it only refers to, so the builder must outlive the parser. It
// keeps no state of its own; open groups and earlier calls live in the builder.
class OrvelQLParser {
 public:
  explicit OrvelQLParser(queryBuilder& b) : b_(b) {}

  Error parseMethodCall(std::string_view name, std::string_view arg) {
    if (name == "where" || name == "and" || name == "or") return parseCondition(name, arg, false);
    if (name == "whereNot") return parseCondition("where", arg, true);
    if (name == "andNot") return parseCondition("and", arg, true);
    if (name == "orNot") return parseCondition("or", arg, true);
    // The comma operator drops what the builder call returns and hands back an empty Error,
    // meaning success. Errors the builder keeps in err are picked up at the end of importOrvelQL.
    if (name == "andGroup") return b_.AndGroup(), Error();
    if (name == "orGroup") return b_.OrGroup(), Error();
    if (name == "notGroup") return b_.NotGroup(), Error();
    if (name == "andNotGroup") return b_.AndNotGroup(), Error();
    if (name == "orNotGroup") return b_.OrNotGroup(), Error();
    if (name == "endGroup") return b_.EndGroup(), Error();
    if (name == "skip" || name == "limit") {
      int64_t n = 0;
      // The number is checked before it is stored, so a bad one leaves skip or limit untouched.
      if (!parseInt64(arg, n)) return Error::New(Sprintf("invalid %s value: %s", name, arg));
      (name == "skip" ? b_.skip : b_.limit) = n;
      return {};
    }
    if (name == "sortBy" || name == "thenBy") return parseSort(name, arg);
    if (name == "usingIndex") return parseUsingIndex(arg);
    return NewError(Sprintf("unknown method: %s", name));
  }

 private:
  Error parseCondition(std::string_view method, std::string_view arg, bool negate) {
    // The outer parentheses must go first, or the words in "(a = 1 and b = 2)" would count as
    // nested and the text would be taken for a single comparison.
    logicalWords words = topLevelLogicalOperator(stripEnclosingParens(arg));
    if (words.andFound && words.orFound)
      // Without precedence rules such a text has no one reading; the writer never writes it.
      return NewError(Sprintf("error parsing condition: %s", arg),
                      Error::New("\"and\" and \"or\" are mixed at one level; put one side in a group of its own"));
    if (words.andFound || words.orFound) return parseNestedCondition(method, arg, negate, words.orFound);
    auto c = parseSimpleCondition(arg);
    if (!c) return wrapErr(c.error(), "error parsing condition: %s", arg);
    // The builder's Values methods take a list of operands. An "in" array or the two bounds of a
    // between are spread into it, and any other value becomes its only element.
    Value::List values;
    if (auto* l = c->value.If<Value::List>())
      values = *l;
    else
      values.push_back(std::move(c->value));
    if (method == "where")
      negate ? b_.WhereNotValues(c->field, c->op, std::move(values))
             : b_.WhereValues(c->field, c->op, std::move(values));
    else if (method == "and")
      negate ? b_.AndNotValues(c->field, c->op, std::move(values)) : b_.AndValues(c->field, c->op, std::move(values));
    else
      negate ? b_.OrNotValues(c->field, c->op, std::move(values)) : b_.OrValues(c->field, c->op, std::move(values));
    return {};
  }

  // Opens a group for a compound argument and adds each comparison to it, so that its parts stay
  // together as one operand.
  Error parseNestedCondition(std::string_view method, std::string_view arg, bool negate, bool isOr) {
    if (method == "where") {
      // A compound "where" starts the query afresh at the root.
      b_.rootGroup->conditions().clear();
      b_.closeGroups();
      isOr ? (negate ? b_.OrNotGroup() : b_.OrGroup()) : (negate ? b_.AndNotGroup() : b_.AndGroup());
    } else if (method == "and") {
      isOr ? (negate ? b_.OrNotGroup() : b_.OrGroup()) : (negate ? b_.AndNotGroup() : b_.AndGroup());
    } else if (negate) {
      b_.OrNotGroup();
    } else {
      b_.OrGroup();
      // The outer group joins the compound to what came before by "or"; the inner one keeps its
      // own parts joined by "and", as in or(a = 1 and b = 2).
      if (!isOr) b_.AndGroup();
    }
    for (const auto& part : splitLogicalExpressions(arg, isOr)) {
      auto c = parseSimpleCondition(part);
      if (!c) return wrapErr(c.error(), "error parsing nested condition: %s", part);
      // Conditions go straight into the active group, so the groups above must be opened first.
      // The value is stored whole, a list included. If a later part fails, the earlier ones stay
      // in the builder.
      b_.activeGroup->AddCondition(std::make_shared<baseCondition>(c->field, c->op, std::move(c->value)));
    }
    return {};
  }

  // Reads a field with an optional direction, ascending if none is given. The split keeps empty
  // pieces, so exactly one space may separate the two: "name desc" has two pieces, while a second
  // space makes three and is refused.
  Error parseSort(std::string_view method, std::string_view arg) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (true) {
      size_t at = arg.find(' ', from);
      pieces.push_back(arg.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    if (pieces.size() > 2) return Error::New(Sprintf("invalid sort format: %s", arg));
    std::string field(trim(pieces[0]));
    SortOrder order = SortAscending;
    if (pieces.size() == 2) {
      std::string_view dir = trim(pieces[1]);
      if (dir == "desc")
        order = SortDescending;
      else if (dir != "asc")
        return Error::New(Sprintf("invalid sort order: %s", dir));
    }
    if (method == "sortBy")
      b_.SortBy(field, order);
    else
      b_.ThenBy(field, order);
    return {};
  }

  Error parseUsingIndex(std::string_view arg) {
    std::string_view name = trim(arg);
    // The length test keeps a lone quote character from being taken for both ends of a pair.
    // Emptiness is tested after unquoting, so '' is refused as well.
    if (name.size() >= 2 && (name[0] == '"' || name[0] == '\'') && name.back() == name[0])
      name = name.substr(1, name.size() - 2);
    if (name.empty()) return Error::New("index name cannot be empty");
    b_.UsingIndex(std::string(name));
    return {};
  }

  queryBuilder& b_;
};

// Cuts the chain at dots outside quotes and parentheses. "where(user.age > 1.5).limit(3)" gives
// "where(user.age > 1.5)" and "limit(3)", as the dots inside the call are at depth 1. Trimming in
// flush removes the line breaks and indentation of the pretty form.
std::vector<std::string> tokenizeOrvelQL(std::string_view text) {
  std::string_view s = trim(text);
  std::vector<std::string> tokens;
  std::string cur;
  quoteState q;
  int depth = 0;
  auto flush = [&] {
    std::string_view t = trim(cur);
    if (!t.empty()) tokens.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!q.step(s, i) && !q.quoted()) {
      if (c == '(')
        ++depth;
      else if (c == ')')
        depth = std::max(0, depth - 1);
      else if (c == '.' && depth == 0) {
        flush();
        continue;
      }
    }
    cur += c;
  }
  flush();
  return tokens;
}

}  // namespace

// Replaces the builder's query with the one in the text; empty text leaves it just reset. The
// calls run one by one, so after an error the builder holds what the calls before it built.
Error importOrvelQL(queryBuilder& b, std::string_view text) {
  b.reset();
  OrvelQLParser parser(b);
  for (const auto& token : tokenizeOrvelQL(text)) {
    // The name ends at the first parenthesis and the argument at the last character, which must be
    // the closing one. Inner parentheses therefore stay in the argument: "where((a = 1))" passes
    // on "(a = 1)".
    size_t open = token.find('(');
    if (open == std::string::npos) return NewError(Sprintf("invalid method call format at token: %s", token));
    std::string_view name = trim(std::string_view(token).substr(0, open));
    std::string_view rest = trim(std::string_view(token).substr(open + 1));
    if (rest.empty() || rest.back() != ')')
      return NewError(Sprintf("missing closing parenthesis in method call: %s", token));
    if (Error e = parser.parseMethodCall(name, rest.substr(0, rest.size() - 1)))
      return wrapErr(e, "error parsing method %s", name);
  }
  // Reached when each call was parsed; reports an error that the builder itself recorded during
  // the replay.
  return b.err;
}

}  // namespace vorn::orvel::db
