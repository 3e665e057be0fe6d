/*
 * Builds a log line as JSON text in the buffer of an EntryState and hands it to the logger's
 * writer. Field operations append a comma, a key and a value to that buffer in call order;
 * writeImpl closes the object, passes it on and releases the state. An entry without a state is
 * the no-op entry, so operations test st_ first, while the put functions rely on that test having
 * been made. States are recycled through a cache per thread, which lets most lines reuse a buffer
 * that has already grown.
 */
#include "loglib/log_entry.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/hex.h"
#include "base/timefmt.h"
#include "loglib/file_sink.h"
#include "loglib/internal.h"
#include "loglib/line_format.h"
#include "loglib/stack_trace.h"

namespace vorn::loglib {

namespace detail {

namespace {
// Compared with the capacity of a buffer, not its length, so that one huge line does not keep its
// memory tied up in the cache.
constexpr size_t kMaxPooledLine = 65536;

// Per-task cache of entry states, so building a line takes no lock.
struct EntryCache {
  // Owns the idle states; those in use belong to their LogEntry. What is left here is deleted when
  // the thread ends.
  std::vector<EntryState*> free;
  ~EntryCache() {
    for (auto* st : free) delete st;
  }
};
// A state returns to the cache of the thread that releases it, which need not be the one that
// acquired it.
thread_local EntryCache tlCache;
}  // namespace

// Takes the most recently released state, or creates one when the cache is empty. The buffer is
// empty either way, but the level and the rotation settings are not reset on release, so the
// caller has to set them.
EntryState* acquireEntryState() {
  auto& c = tlCache.free;
  if (!c.empty()) {
    EntryState* st = c.back();
    c.pop_back();
    return st;
  }
  auto* st = new EntryState;
  st->buf.reserve(512);
  return st;
}

// Ends the use of a state: it goes back to the cache or is deleted, and the caller must not touch
// it afterwards.
void releaseEntryState(EntryState* st) noexcept {
  // The references go first, so that an idle state in the cache does not hold on to a writer or a
  // file.
  st->writer.reset();
  st->daily.reset();
  st->fileWriter.reset();
  if (st->buf.capacity() > kMaxPooledLine) {
    delete st;
    return;
  }
  // clear leaves the capacity in place, which is the gain of reusing the state.
  st->buf.clear();
  auto& c = tlCache.free;
  // At most eight idle states are kept per thread; a ninth is deleted.
  if (c.size() >= 8) {
    delete st;
    return;
  }
  c.push_back(st);
}

}  // namespace detail

// Takes over the other entry's line; a line this entry was still building is dropped unwritten.
// Without the self check, moving an entry onto itself would lose its own line.
LogEntry& LogEntry::operator=(LogEntry&& o) noexcept {
  if (this != &o) {
    if (st_) release();
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

// Requires a state. Clearing st_ keeps the destructor from releasing the same state again.
void LogEntry::release() noexcept {
  detail::releaseEntryState(st_);
  st_ = nullptr;
}

// ---- appenders ----

void LogEntry::putKey(std::string_view key) {
  auto& b = st_->buf;
  // The comma comes first without a test because the line already holds its head; key "fn" appends
  // ,"fn": to it.
  b.push_back(',');
  b.push_back('"');
  b.append(key);
  b.append("\":");
}

void LogEntry::putDataKey(std::string_view key) {
  auto& b = st_->buf;
  b.push_back(',');
  // appendJSONString adds the surrounding quotes itself, so only the comma and the colon are added
  // here.
  appendJSONString(b, key);
  b.push_back(':');
}

void LogEntry::putRaw(std::string_view s) { st_->buf.append(s); }
void LogEntry::putString(std::string_view s) { appendJSONString(st_->buf, s); }

void LogEntry::putInt(int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion always fits and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  st_->buf.append(buf, r.ptr);
}

void LogEntry::putUint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  st_->buf.append(buf, r.ptr);
}

void LogEntry::putFloat(double v) { appendFloat(st_->buf, v); }
void LogEntry::putFloat32(float v) { appendFloat32(st_->buf, v); }
void LogEntry::putBool(bool v) { st_->buf.append(v ? "true" : "false"); }
void LogEntry::putDurMs(int64_t ns) { appendDurMs(st_->buf, ns); }

// The appender gives bare text, so the quotes that make it a JSON string are added here.
void LogEntry::putTime(std::chrono::system_clock::time_point t) {
  auto& b = st_->buf;
  b.push_back('"');
  appendRFC3339Milli(b, t);
  b.push_back('"');
}

void LogEntry::putErrorText(const vorn::Error& e) { putString(e.Message()); }

LogEntry& LogEntry::putStrField(std::string_view key, std::string_view v) {
  putKey(key);
  putString(v);
  return *this;
}

LogEntry& LogEntry::durField(std::string_view key, int64_t ns) {
  putKey(key);
  putDurMs(ns);
  return *this;
}

LogEntry& LogEntry::durHumanField(std::string_view key, int64_t ns) {
  return putStrField(key, vorn::FormatDuration(std::chrono::nanoseconds(ns)));
}

// Builds the key in place instead of through putKey, because of the suffix: key "v" and an int
// give ,"v_typeOf":"int".
LogEntry& LogEntry::typeOfField(std::string_view key, const std::string& name) {
  auto& b = st_->buf;
  b.append(",\"");
  b.append(key);
  b.append("_typeOf\":");
  putString(name);
  return *this;
}

// ---- operations ----

LogEntry& LogEntry::boolImpl(std::string_view key, bool v) {
  if (!st_) return *this;
  putKey(key);
  putBool(v);
  return *this;
}

LogEntry& LogEntry::bytesImpl(std::string_view key, std::string_view v) {
  if (!st_ || v.empty()) return *this;
  return putStrField(key, v);
}

// Goes back through Bytes with a string view, which selects the other overload, so this does not
// call itself. The empty test is made there.
LogEntry& LogEntry::bytesImpl(std::string_view key, std::span<const uint8_t> v) {
  return Bytes(key, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

namespace {
// A free function cannot reach the private appenders, so it is given the buffer. The key is copied
// unescaped and must be a fixed name.
void ipField(LogEntry& e, std::string& buf, std::string_view key, std::span<const uint8_t> ip) {
  (void)e;
  buf.append(",\"");
  buf.append(key);
  buf.append("\":\"");
  appendIPText(buf, ip.data(), ip.size());
  buf.push_back('"');
}
}  // namespace

LogEntry& LogEntry::cliIPImpl(std::span<const uint8_t> ip) {
  if (!st_ || ip.empty()) return *this;
  ipField(*this, st_->buf, "clientIP", ip);
  return *this;
}

// The text is not parsed as an address; it is written as an escaped string, whatever it holds.
LogEntry& LogEntry::cliIPsImpl(std::string_view ip) {
  if (!st_ || ip.empty()) return *this;
  return putStrField("clientIP", ip);
}

LogEntry& LogEntry::cliPortImpl(int64_t port) {
  if (!st_) return *this;
  putKey("clientPort");
  putInt(port);
  return *this;
}

LogEntry& LogEntry::errorImpl(const vorn::Error& err) {
  if (!st_ || !err) return *this;
  return putStrField("error", err.Message());
}

// An empty name is still written, as with svcImpl and strImpl; other text fields such as tagImpl
// skip an empty value.
LogEntry& LogEntry::fnImpl(std::string_view fn) {
  if (!st_) return *this;
  return putStrField("fn", fn);
}

namespace {
// Keeps what follows the last slash, after dropping slashes at the end: "a/b::f" gives "b::f",
// "a/b/" gives "b", and an empty name gives ".".
std::string shortFuncName(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return ".";
  auto pos = name.rfind('/');
  if (pos != std::string::npos) name = name.substr(pos + 1);
  return name;
}

std::string funcText(std::string name, bool shortName) {
  if (!shortName) return name;
  // Has to be tested before shortening, which would strip a name made only of slashes down to
  // nothing and return "." instead of "/".
  bool allSlashes = !name.empty() && name.find_first_not_of('/') == std::string::npos;
  if (allSlashes) return "/";
  return shortFuncName(std::move(name));
}
}  // namespace

// Defined here without an inline wrapper in the header, because the frame count below depends on
// the exact call depth. Another function between this one and callerName would shift the result.
LogEntry& LogEntry::FromFunc(bool shortName) {
  if (!st_) return *this;
  // Frames above callerName: this operation (0), its caller (1), the caller's caller (2).
  std::string name = callerName(2);
  if (name.empty()) return *this;
  return putStrField("fromFunc", funcText(std::move(name), shortName));
}

// The location is a default argument of Func and so is filled in at the call site; no stack walk
// is needed, unlike in FromFunc.
LogEntry& LogEntry::funcImpl(bool shortName, std::source_location loc) {
  if (!st_) return *this;
  std::string name = qualifiedName(loc.function_name());
  if (name.empty()) return *this;
  return putStrField("func", funcText(std::move(name), shortName));
}

namespace {
// Hexadecimal digits need no escaping, so the value goes straight between the quotes: bytes 0x01
// 0xff give "01ff".
void hexField(std::string& b, std::string_view key, const uint8_t* p, size_t n) {
  b.append(",\"");
  b.append(key);
  b.append("\":\"");
  AppendHex(b, std::string_view(reinterpret_cast<const char*>(p), n));
  b.push_back('"');
}
}  // namespace

LogEntry& LogEntry::hexImpl(std::string_view key, std::string_view v) {
  if (!st_ || v.empty()) return *this;
  hexField(st_->buf, key, reinterpret_cast<const uint8_t*>(v.data()), v.size());
  return *this;
}

LogEntry& LogEntry::hexImpl(std::string_view key, std::span<const uint8_t> v) {
  if (!st_ || v.empty()) return *this;
  hexField(st_->buf, key, v.data(), v.size());
  return *this;
}

namespace {
using SysTime = std::chrono::system_clock::time_point;
// A default-constructed time point lies at the epoch and counts as no start time, which makes the
// latency operations skip their fields.
bool isZero(SysTime t) { return t.time_since_epoch().count() == 0; }
// Uses the system clock, so the result is negative if start lies in the future or the clock was
// set back in between.
std::chrono::nanoseconds since(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t);
}
}  // namespace

LogEntry& LogEntry::lathImpl(SysTime start) {
  if (!st_ || isZero(start)) return *this;
  return putStrField("latencyHuman", vorn::FormatDuration(since(start)));
}

LogEntry& LogEntry::latmImpl(SysTime start) {
  if (!st_ || isZero(start)) return *this;
  putKey("latencyMilli");
  // Integer division drops the rest: 1999999 ns is written as 1.
  putInt(since(start).count() / 1000000);
  return *this;
}

LogEntry& LogEntry::latmhImpl(SysTime start) {
  if (!st_ || isZero(start)) return *this;
  // The clock is read once, so that both fields describe the same span; two readings could
  // disagree.
  auto d = since(start);
  putKey("latencyMilli");
  putInt(d.count() / 1000000);
  return putStrField("latencyHuman", vorn::FormatDuration(d));
}

LogEntry& LogEntry::latsImpl(SysTime start) {
  if (!st_ || isZero(start)) return *this;
  putKey("latencySec");
  // Divides as floating point to keep the fraction: 1500000000 ns gives 1.5.
  putFloat(static_cast<double>(since(start).count()) / 1e9);
  return *this;
}

LogEntry& LogEntry::latshImpl(SysTime start) {
  if (!st_ || isZero(start)) return *this;
  auto d = since(start);
  putKey("latencySec");
  putFloat(static_cast<double>(d.count()) / 1e9);
  return putStrField("latencyHuman", vorn::FormatDuration(d));
}

LogEntry& LogEntry::mtdImpl(std::string_view method) {
  if (!st_ || method.empty()) return *this;
  return putStrField("method", method);
}

LogEntry& LogEntry::protoImpl(std::string_view protocol) {
  if (!st_ || protocol.empty()) return *this;
  return putStrField("protocol", protocol);
}

LogEntry& LogEntry::sessImpl(std::string_view sessionID) {
  if (!st_ || sessionID.empty()) return *this;
  return putStrField("sessionID", sessionID);
}

LogEntry& LogEntry::srvIPImpl(std::span<const uint8_t> ip) {
  if (!st_ || ip.empty()) return *this;
  ipField(*this, st_->buf, "serverIP", ip);
  return *this;
}

LogEntry& LogEntry::srvIPsImpl(std::string_view ip) {
  if (!st_ || ip.empty()) return *this;
  return putStrField("serverIP", ip);
}

LogEntry& LogEntry::srvPortImpl(int64_t port) {
  if (!st_) return *this;
  putKey("serverPort");
  putInt(port);
  return *this;
}

// Like FromFunc, this has no inline wrapper in the header, so the test for the no-op entry is made
// here before the costly trace.
LogEntry& LogEntry::Stack() {
  if (!st_) return *this;
  return putStrField("stack", stackTrace(1));
}

LogEntry& LogEntry::statusImpl(int64_t code) {
  if (!st_) return *this;
  putKey("statusCode");
  putInt(code);
  return *this;
}

// Writes an empty value as "", which separates it from strOptImpl, where an empty value leaves out
// the whole field.
LogEntry& LogEntry::strImpl(std::string_view key, std::string_view v) {
  if (!st_) return *this;
  return putStrField(key, v);
}

LogEntry& LogEntry::strOptImpl(std::string_view key, std::string_view v) {
  if (!st_ || v.empty()) return *this;
  return putStrField(key, v);
}

LogEntry& LogEntry::svcImpl(std::string_view subsystem) {
  if (!st_) return *this;
  return putStrField("subsystem", subsystem);
}

LogEntry& LogEntry::tagImpl(std::string_view tag) {
  if (!st_ || tag.empty()) return *this;
  return putStrField("tag", tag);
}

// The zero time is written like any other, unlike in the latency operations.
LogEntry& LogEntry::timeImpl(std::string_view key, SysTime t) {
  if (!st_) return *this;
  putKey(key);
  putTime(t);
  return *this;
}

LogEntry& LogEntry::userImpl(std::string_view username) {
  if (!st_ || username.empty()) return *this;
  return putStrField("username", username);
}

// Ends the line: rotates the file if a new day has begun, closes the object, hands it on and gives
// up the state. A second Write then finds no state and does nothing.
void LogEntry::writeImpl() {
  if (!st_) return;
  auto* st = st_;
  // Daily rotation: the first line of a new day rotates the file before it is handed on, and only
  // the task that wins the compare-and-swap of the day key rotates.
  if (st->rotateDaily && st->fileWriter && st->daily && st->daily->fileWriterRef.load() == st->fileWriter) {
    // The day is taken in local time or UTC as the logger is set, so that choice decides when
    // midnight falls.
    int64_t today = dailyRotateKey(st->useLocalTime);
    int64_t seen = st->daily->currentDay.load();
    // If two tasks both still see yesterday's key, one swaps in today's and rotates; the other's
    // swap fails and it goes on to write. The key changes before the rotation runs, so a failed
    // rotation is not tried again until the key next differs.
    if (today != seen && st->daily->currentDay.compare_exchange_strong(seen, today)) {
      IgnoreError(st->fileWriter->RotateNow(),
                  "a failed rotation keeps writing to the current file; the writer reports it");
    }
  }
  // Only here is the brace opened by the head closed, so the buffer is not valid JSON before this
  // point.
  st->buf.append("}\n");
  // Without a writer, or with one that has no destination, the line is dropped silently.
  if (st->writer && st->writer->aw)
    IgnoreError(st->writer->aw->WriteEntry(st->level, st->buf),
                "a line that cannot be written has no log left to go to");
  // Must follow WriteEntry, which is given the buffer that the release clears or deletes.
  release();
}

}  // namespace vorn::loglib
