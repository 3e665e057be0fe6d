// http_funcs.cpp — the HTTP client object (step 6 of the install order): HttpCli with its record
// under "_meta", the builders, the seven calls and the result object.
#include <algorithm>

#include "zeltan/internal/run_config.h"
#include "zeltan/internal/script_values.h"
#include "zeltan/jsapi/http.h"
#include "zeltan/jsapi/outfile.h"

namespace vorn::zeltan::internal {
namespace {

// Gives scripts an HTTP client they set up step by step and then send. The HttpCli constructor
// makes an HttpObject that shares a MetaRecord with the script; the builders write into that
// record and return the same object, so calls can be chained. A call such as Get or Post copies
// the settings, adds its own body and goes through send, which prepares the request, runs the
// exchange and wraps the outcome in a ResultRecord. The response body is read piece by piece from
// the response, so the methods of a result that read it share one position.
constexpr std::string_view kBadMeta = "HTTP call metadata is not of type *httpCallMeta";

// Keeps the order of the pairs and does not merge repeated names.
Value pairsValue(const jsapi::TextPairs& p) {
  Map m;
  for (const auto& [k, v] : p) m.emplace_back(k, v);
  return m;
}

// The record a script sees under "_meta".
class MetaRecord final : public Record {
 public:
  jsapi::HttpCallMeta m;
  // The fields are bound by address, so an assignment from the script writes straight into m, and
  // the next call uses it.
  void Describe(RecordSpec& s) override {
    s.Text("url", &m.url);
    s.Text("accept", &m.accept);
    s.Text("apiKey", &m.apiKey);
    s.Text("basicUser", &m.basicUser);
    s.Text("basicPass", &m.basicPass);
    s.Text("bearer", &m.bearer);
    // Each read builds a new map and the setter does nothing, so form fields are changed through
    // FormField, and headers likewise through Header.
    s.Custom(
        "formData", [this] { return pairsValue(m.formData); }, [](Args&) {});
    s.Custom(
        "headers", [this] { return pairsValue(m.headers); }, [](Args&) {});
    s.Bool("insecureSkip", &m.insecureSkip);
    s.Text("reqBody", &m.reqBody);
    s.Int("timeout", &m.timeout);
    s.Text("userAgent", &m.userAgent);
  }
};

// bodyArg: the text of a body argument and whether one was given.
std::pair<std::string, bool> bodyArg(Args& a, size_t i) {
  // Null and undefined count as no body, while an empty string counts as a given, empty one.
  if (a.IsNullish(i)) return {std::string(), false};
  if (a.IsObject(i)) {
    // An object that cannot become JSON, such as one that holds itself, falls through to its plain
    // text form.
    if (auto j = a.JSONText(i)) return {*j, true};
  }
  return {a.Text(i), true};
}

// The outcome of one exchange: send sets either err or resp. The methods must cope with a null
// resp, since a script can call them after a failed exchange.
class ResultRecord final : public Record {
 public:
  Error err;
  std::shared_ptr<jsapi::HttpResponse> resp;

  // Checks in order for a failed exchange, a missing response and a status outside 200 to 299. A
  // 204 gives an empty Error, which means success; a 404 gives text that starts with "HTTP 404".
  Error failure() const {
    if (err) return err;
    if (!resp) return Error::New("no response was received");
    int code = resp->Status();
    if (code >= 200 && code <= 299) return {};
    std::string text = Sprintf("HTTP %d %s", code, std::string(jsapi::StatusText(code)));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return Error::New(text);
  }

  // readAll gives the rest of the body; empty when reading fails.
  std::string readAll() {
    std::string out;
    if (!resp) return out;
    // A null piece means that reading failed, and what was gathered is dropped; an empty piece
    // marks the end of the body.
    for (;;) {
      auto piece = resp->ReadSome();
      if (!piece) return {};
      if (piece->empty()) return out;
      out += *piece;
    }
  }

  void Describe(RecordSpec& s) override {
    s.Method("Ok", [this](Args&) -> Value { return !failure(); });
    // Asks whether a response came at all: a 404 is valid here, though Ok gives false for it.
    s.Method("IsValid", [this](Args&) -> Value { return !err && resp != nullptr; });
    s.Method("Error", [this](Args&) -> Value {
      Error f = failure();
      if (!f) return Null{};
      return ErrorObject(ErrorText(f));
    });
    s.Method("ErrorMsg", [this](Args&) -> Value {
      Error f = failure();
      return f ? ErrorText(f) : std::string();
    });
    s.Method("StatusCode", [this](Args&) -> Value { return resp ? resp->Status() : 0; });
    s.Method("BodyAsString", [this](Args&) -> Value { return readAll(); });
    s.Method("BodyAsBytes", [this](Args&) -> Value { return Bytes{readAll()}; });
    // Saves what is left of the body: after BodyAsString has read it to the end, there is nothing
    // more to write.
    s.Method("BodySaveToFile", [this](Args& a) -> Value {
      if (!resp) return false;
      // The body goes to a temporary name next to the file and replaces it once complete.
      jsapi::OutFile out;
      if (out.Open(a.Text(0))) return false;
      for (;;) {
        auto piece = resp->ReadSome();
        // Leaves without Commit, so a body that broke off does not replace the target file.
        if (!piece) return false;
        if (piece->empty()) break;
        if (out.Write(*piece)) return false;
      }
      return !out.Commit();
    });
    s.Method("ContentType", [this](Args&) -> Value {
      if (resp)
        for (const auto& [k, v] : resp->Headers())
          if (k == "Content-Type") return v;
      return std::string();
    });
    s.Method("ContentLength", [this](Args&) -> Value { return resp ? resp->ContentLength() : int64_t{0}; });
    s.Method("Headers", [this](Args&) -> Value { return resp ? pairsValue(resp->Headers()) : Value(Null{}); });
    s.Method("Encoding", [this](Args&) -> Value {
      List l;
      if (resp)
        for (const auto& t : resp->TransferEncoding()) l.emplace_back(t);
      return l;
    });
    s.Method("Cookies", [this](Args&) -> Value {
      List l;
      if (resp)
        for (const auto& c : resp->Cookies())
          l.emplace_back(Map{{"Name", c.name},
                             {"Value", c.value},
                             {"Path", c.path},
                             {"Domain", c.domain},
                             {"Expires", c.expires},
                             {"MaxAge", c.maxAge},
                             {"Secure", c.secure},
                             {"HttpOnly", c.httpOnly},
                             {"SameSite", c.sameSite}});
      return l;
    });
  }
};

// The client object of a script. It is handed out through shared_from_this, so it must be owned by
// a shared_ptr, and it keeps a reference to the engine, which must outlive it.
class HttpObject final : public Record {
 public:
  HttpObject(jsEngine& e, std::shared_ptr<MetaRecord> meta) : e_(e), meta_(std::move(meta)) {}

  void Describe(RecordSpec& s) override {
    // "_meta" is an ordinary property: a script may replace it, and then the object is unusable.
    s.Custom(
        "_meta", [this]() -> Value { return meta_ ? Value(std::static_pointer_cast<Record>(meta_)) : replaced_; },
        [this](Args& a) {
          // Another client's record is shared, not copied: after b._meta = a._meta, a builder call
          // on either changes both. Any other value is kept just so the script can read it back.
          auto rec = std::dynamic_pointer_cast<MetaRecord>(a.RecordOf(0));
          meta_ = rec;
          replaced_ = rec ? Value() : a.Export(0);
        },
        [this] {
          meta_ = nullptr;
          replaced_ = Value();
        });
    // The inner lambda runs long after Describe has returned, so it copies set and does not touch
    // s.
    auto builder = [this, &s](const char* name, std::function<void(jsapi::HttpCallMeta&, Args&)> set) {
      s.Method(name, [this, set](Args& a) -> Value {
        // Fail is not a script exception: it unwinds the run, and a try block in the script does
        // not catch it.
        if (!meta_) return a.Fail(std::string(kBadMeta));
        set(meta_->m, a);
        return shared_from_this();
      });
    };
    builder("Url", [](auto& m, Args& a) { m.url = a.Text(0); });
    builder("Accept", [](auto& m, Args& a) { m.accept = a.Text(0); });
    builder("ApiKey", [](auto& m, Args& a) { m.apiKey = a.Text(0); });
    builder("BasicAuth", [](auto& m, Args& a) {
      m.basicUser = a.Text(0);
      m.basicPass = a.Text(1);
    });
    builder("Bearer", [](auto& m, Args& a) { m.bearer = a.Text(0); });
    builder("FormField", [](auto& m, Args& a) {
      // A null name is skipped before Text could turn it into the word "null".
      if (a.IsNullish(0)) return;
      std::string name = a.Text(0);
      if (!name.empty()) jsapi::SetPair(m.formData, name, a.Text(1));
    });
    builder("Header", [](auto& m, Args& a) {
      if (a.IsNullish(0)) return;
      std::string name = a.Text(0);
      if (!name.empty()) jsapi::SetPair(m.headers, name, a.Text(1));
    });
    builder("InsecureSkipVerify", [](auto& m, Args&) { m.insecureSkip = true; });
    // ReqBody(null) stores empty text and so clears an earlier body, whereas Post(null) keeps it.
    builder("ReqBody", [](auto& m, Args& a) { m.reqBody = bodyArg(a, 0).first; });
    builder("Timeout", [](auto& m, Args& a) { m.timeout = a.Int(0); });
    builder("UserAgent", [](auto& m, Args& a) { m.userAgent = a.Text(0); });
    // bodyAt is the index of the body argument, or -1 for a call that takes none. A null method
    // means that the verb is the first argument, as in Do("PUT", body).
    auto call = [this, &s](const char* name, const char* method, int bodyAt) {
      s.Method(name, [this, method, bodyAt](Args& a) -> Value {
        if (!meta_) return a.Fail(std::string(kBadMeta));
        std::string verb = method ? method : a.Text(0);
        jsapi::HttpCallMeta m = meta_->m;  // forCall: the object's own body stays as it is
        if (bodyAt >= 0) {
          auto [text, given] = bodyArg(a, static_cast<size_t>(bodyAt));
          if (given) m.reqBody = text;
        }
        return send(m, verb);
      });
    };
    call("Get", "GET", -1);
    call("Post", "POST", 0);
    call("Patch", "PATCH", 0);
    call("Put", "PUT", 0);
    call("Head", "HEAD", -1);
    call("Delete", "DELETE", -1);
    call("Do", nullptr, 1);
  }

 private:
  // A failed exchange is not thrown: it comes back as a result with err set, so the script has to
  // check it.
  Value send(const jsapi::HttpCallMeta& m, const std::string& verb) {
    jsapi::PreparedRequest req = jsapi::Prepare(m, verb);
    if (req.warnFormOverBody)
      e_.logWarning(
          "ReqBody",
          "both form fields and a request body were set; the form fields win and the request body is ignored");
    if (req.timeout.count() == 0) {
      // Without a time-out of its own the exchange ends with the run (a little later than the
      // run's deadline, so the end of the run, not the exchange's own limit, ends it).
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e_.deadline - Clock::now());
      // With 3 seconds left the limit is 4; once the deadline has passed, max keeps the negative
      // rest out and the limit is 1.
      req.timeout = std::max(left, std::chrono::milliseconds(0)) + std::chrono::seconds(1);
    }
    auto res = std::make_shared<ResultRecord>();
    // The callback lets the exchange see that the run is over while it is still under way.
    auto r = jsapi::Exchange(req, [this] { return e_.runCtx.IsDone(); });
    e_.endedByDeadline();
    if (r)
      res->resp = *r;
    else
      res->err = r.error();
    return std::static_pointer_cast<Record>(res);
  }

  jsEngine& e_;
  // Null once the script has deleted "_meta" or put something other than a MetaRecord there;
  // builders and calls test it first.
  std::shared_ptr<MetaRecord> meta_;
  Value replaced_;
};

}  // namespace

void InitHTTPCli(jsEngine& e, Runtime& rt) {
  rt.SetConstructor("HttpCli", [&e](Args&) -> std::shared_ptr<Record> {
    auto meta = std::make_shared<MetaRecord>();
    // The callback is optional and is asked anew for each client; a later UserAgent call overrides
    // its answer.
    if (e.cfg.OnUserAgentNeeded) meta->m.userAgent = e.cfg.OnUserAgentNeeded();
    return std::make_shared<HttpObject>(e, meta);
  });
}

}  // namespace vorn::zeltan::internal
