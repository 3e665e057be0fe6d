// encoding_funcs.cpp — the encoding family (step 13 of the install order).
#include <cmath>

#include "base/format.h"
#include "utilz/base64.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/encoding.h"

namespace vorn::zeltan::internal {
namespace {

// Gives scripts their encoding, hashing, CSV, XML, TCP connect and date format functions. Each
// native converts its arguments, passes them to a jsapi or utilz function and turns the answer
// into a script value. The two helpers shape data on the way: xmlValue builds nested maps from a
// parsed document, and fieldText gives the text of a CSV field. Many of the lambdas keep a
// reference to the engine or its log, so the engine must outlive the installed functions.
Value xmlValue(const jsapi::XmlNode& n) {
  Map m;
  if (!n.attrs.empty()) {
    Map attrs;
    for (const auto& [k, v] : n.attrs) attrs.emplace_back(k, v);
    m.emplace_back("_attrs", std::move(attrs));
  }
  if (!n.text.empty()) m.emplace_back("_text", n.text);
  for (const auto& [name, nodes] : n.children) {
    // A child name met once gives a map, and a repeated one gives a list: <a><b/></a> has b as a
    // map, <a><b/><b/></a> has b as a list of two. Scripts must expect both shapes.
    if (nodes.size() == 1) {
      m.emplace_back(name, xmlValue(nodes[0]));
    } else {
      List l;
      for (const auto& c : nodes) l.push_back(xmlValue(c));
      m.emplace_back(name, std::move(l));
    }
  }
  return m;
}

// fieldText is the default text form of one CSV field: null and undefined give empty text.
std::string fieldText(const Value& v) {
  if (v.isNullish() || v.is<ScriptRef>()) return "";  // a Symbol or a BigInt gives an empty field
  if (const bool* b = v.get<bool>()) return *b ? "true" : "false";
  if (const double* d = v.get<double>()) {
    // NaN and the infinities get their script spelling here, before FormatFloat sees the number.
    if (std::isnan(*d)) return "NaN";
    if (std::isinf(*d)) return *d > 0 ? "Infinity" : "-Infinity";
    return FormatFloat(*d);
  }
  if (const std::string* s = v.get<std::string>()) return *s;
  // A nested array gives an empty field, while a plain object falls through to the last line.
  if (v.get<std::shared_ptr<const List>>()) return "";
  return "[object Object]";
}

}  // namespace

void initEncodingFuncs(jsEngine& e, Runtime& rt) {
  const jsapi::RunLog& log = e.log;
  rt.SetFunction("Base64Encode", [](Args& a) -> Value { return utilz::Base64Encode(a.Text(0)); });
  rt.SetFunction("Base64Decode", [&log](Args& a) -> Value { return jsapi::base64Decode(log, a.Text(0)); });
  rt.SetFunction("HashString", [&log](Args& a) -> Value { return jsapi::hashString(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("HmacSign",
                 [&log](Args& a) -> Value { return jsapi::hmacSign(log, a.Text(0), a.Text(1), a.Text(2)); });
  rt.SetFunction("HmacVerify", [&log](Args& a) -> Value {
    return jsapi::hmacVerify(log, a.Text(0), a.Text(1), a.Text(2), a.Text(3));
  });
  rt.SetFunction("ParseCSV", [&log](Args& a) -> Value {
    List out;
    for (auto& rec : jsapi::parseCSV(log, a.Text(0), a.OptText(1))) {
      List fields;
      for (auto& f : rec) fields.emplace_back(std::move(f));
      out.emplace_back(std::move(fields));
    }
    return out;
  });
  rt.SetFunction("FormatCSV", [](Args& a) -> Value {
    Value rows = a.Export(0);
    const auto* list = rows.get<std::shared_ptr<const List>>();
    // Anything but an array of rows gives empty text, not an error.
    if (!list || !*list) return std::string();
    std::vector<std::optional<jsapi::CSVRecord>> recs;
    for (const auto& row : **list) {
      const auto* fields = row.get<std::shared_ptr<const List>>();
      if (!fields || !*fields) {
        // A row that is not an array keeps its place as an empty optional, so FormatCSV can tell
        // it from a row without fields.
        recs.emplace_back(std::nullopt);
        continue;
      }
      jsapi::CSVRecord rec;
      for (const auto& f : **fields) rec.push_back(fieldText(f));
      recs.emplace_back(std::move(rec));
    }
    return jsapi::FormatCSV(recs, a.OptText(1));
  });
  rt.SetFunction("ParseXML", [&log](Args& a) -> Value {
    auto doc = jsapi::parseXMLText(log, a.Text(0));
    // Text that gives no document comes back as null.
    return doc ? xmlValue(*doc) : Value(Null{});
  });
  rt.SetFunction("TcpConnect", [&log, &e](Args& a) -> Value {
    int64_t limit = a.Count() >= 3 ? a.Int(2) : 5000;
    bool ok = jsapi::tcpConnect(log, e.runCtx, a.Text(0), a.Int(1), limit);
    e.endedByDeadline();  // a dial that the end of the run cut short ends the run as timed out
    return ok;
  });
  rt.SetFunction("FormatDateTime", [](Args& a) -> Value {
    std::string pattern = a.Text(0);
    std::optional<ZonedTime> t;
    // A missing or null date means the current time. It is sorted out first because Time gives
    // nullopt for null as well as for unreadable values, and the latter must throw.
    if (a.Present(1) && !a.IsNullish(1)) {
      t = a.Time(1);
      if (!t)
        return a.Throw(
            "FormatDateTime: the second argument is not a date; pass a Date, a TimeStamp from a listing or stat, "
            "or epoch milliseconds, or omit it for the current time");
    }
    // The zero point in time (January 1 of year 1) counts as no date.
    if (!t || t->zero) t = ZonedTime{std::chrono::floor<std::chrono::microseconds>(Clock::now()), true, 0};
    // Floor goes to the earlier second also before 1970: half a second before the epoch becomes
    // -1, where a plain cast would give 0.
    return jsapi::FormatDateTime(pattern, std::chrono::floor<std::chrono::seconds>(t->t), t->local, t->offsetSeconds);
  });
}

}  // namespace vorn::zeltan::internal
