// vfs_funcs.cpp — the VFS bridge (step 8 of the install order): the type, sort and seek constants,
// the constructors VirtualFS and VirtualFSByName, and the script's VFS object with its result
// records. A construction failure ends the run; every method answers a result record instead.
#include <cmath>

#include "base/format.h"
#include "base/hex.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/internal/script_values.h"
#include "zeltan/jsapi/encoding.h"
#include "zeltan/jsapi/vfs.h"

namespace vorn::zeltan::internal {
namespace {

// A result record: Ok, Error and ErrorMsg, and the one accessor of its kind (none for the base).
class RespRecord final : public Record {
 public:
  // The accessor name is kept as a bare pointer, so it must outlive the record; the callers here
  // pass string literals or null.
  RespRecord(Error err, const char* accessor, Value extra)
      : err_(std::move(err)), accessor_(accessor), extra_(std::move(extra)) {}

  void Describe(RecordSpec& s) override {
    s.Method("Ok", [this](Args&) -> Value { return !err_; });
    s.Method("Error", [this](Args&) -> Value { return err_ ? ErrorObject(ErrorText(err_)) : Value(Null{}); });
    s.Method("ErrorMsg", [this](Args&) -> Value { return err_ ? ErrorText(err_) : std::string(); });
    // The accessor exists after a failure too and then returns whatever the response held, so a
    // script has to ask Ok or Error first.
    if (accessor_) s.Method(accessor_, [this](Args&) -> Value { return extra_; });
  }

 private:
  Error err_;
  const char* accessor_;
  Value extra_;
};

// The form for operations that carry nothing but success or failure. A braced error, as in
// resp({data.error()}), also lands here.
Value resp(const jsapi::VfsResp& r) {
  return std::static_pointer_cast<Record>(std::make_shared<RespRecord>(r.err, nullptr, Value()));
}
Value resp(const Error& err, const char* accessor, Value extra) {
  return std::static_pointer_cast<Record>(std::make_shared<RespRecord>(err, accessor, std::move(extra)));
}

// bytesOf reads the data argument of WriteFileAsBytes: an array of byte values (or a typed array,
// whose elements come as an object of index keys); each number is taken modulo 256.
Result<std::string> bytesOf(const Value& v) {
  // Turns one element into a byte: 300 gives 44, 3.9 gives 3, true gives 1 and -1 gives 255. An
  // element that is neither number nor boolean counts as 0 and does not fail the write.
  auto byteOf = [](const Value& e) -> char {
    double d = 0;
    if (const double* n = e.get<double>())
      d = *n;
    else if (const int64_t* i = e.get<int64_t>())
      d = static_cast<double>(*i);
    else if (const bool* b = e.get<bool>())
      d = *b ? 1 : 0;
    // NaN and the infinities have to go before the conversion below: fmod of an infinity is NaN,
    // and casting NaN to an integer is undefined behaviour.
    if (!std::isfinite(d)) d = 0;
    // fmod comes before the integer cast, so that even 1e300 is brought between -256 and 256 and
    // fits. The step through uint8_t then wraps negatives: -1 becomes 255.
    return static_cast<char>(static_cast<uint8_t>(static_cast<int64_t>(std::fmod(std::trunc(d), 256.0))));
  };
  std::string out;
  // Null and undefined mean no data rather than an error, so the write goes ahead with zero bytes.
  if (v.isNullish()) return out;
  if (const auto* l = v.get<std::shared_ptr<const List>>()) {
    out.reserve((*l)->size());
    for (const auto& e : **l) out.push_back(byteOf(e));
    return out;
  }
  if (const auto* m = v.get<std::shared_ptr<const Map>>()) {
    size_t k = 0;
    for (const auto& [key, e] : **m) {
      // Keys must run "0", "1", "2" in this order without a gap. {0: 7, 2: 9} is refused at its
      // second entry, where "1" is expected; an object without entries passes as zero bytes.
      if (key != std::to_string(k++)) return Unexpected(Error::New("vfsz: the data must be an array of byte values"));
      out.push_back(byteOf(e));
    }
    return out;
  }
  return Unexpected(Error::New("vfsz: the data must be an array of byte values"));
}

// An argument that yields no time becomes the zero time point; the script is not told.
TimePoint timeArg(Args& a, size_t i) {
  auto t = a.Time(i);
  return t ? t->timePoint() : TimePoint{};
}

// The script's VFS object over one back end.
class VfsObject final : public Record {
 public:
  VfsObject(vfsz::VirtualFSPtr fs, TimePoint deadline, Context parent)
      : w_(std::move(fs), deadline, std::move(parent)) {}

  [[nodiscard]] const vfsz::VirtualFSPtr& innerFS() const noexcept { return w_.innerFS(); }

  // Each method reads its arguments by position, makes one call on w_ and wraps the outcome in a
  // result record. The lambdas hold a bare this, so they are valid only as long as the object
  // lives.
  void Describe(RecordSpec& s) override {
    s.Method("Stat", [this](Args& a) -> Value { return stat(w_.Stat(a.Text(0))); });
    s.Method("Lstat", [this](Args& a) -> Value { return stat(w_.Lstat(a.Text(0))); });
    s.Method("ReadDir", [this](Args& a) -> Value {
      auto r = w_.ReadDir(a.Text(0), a.Text(1), a.Text(2));
      return resp(r.err, "Infos", ItemListValue(r.infos));
    });
    s.Method("Mkdir", [this](Args& a) -> Value { return resp(w_.Mkdir(a.Text(0))); });
    s.Method("MkdirAll", [this](Args& a) -> Value { return resp(w_.MkdirAll(a.Text(0))); });
    s.Method("Rmdir", [this](Args& a) -> Value { return resp(w_.Rmdir(a.Text(0))); });
    s.Method("Rename", [this](Args& a) -> Value { return resp(w_.Rename(a.Text(0), a.Text(1))); });
    s.Method("Remove", [this](Args& a) -> Value { return resp(w_.Remove(a.Text(0))); });
    s.Method("RemoveAll", [this](Args& a) -> Value { return resp(w_.RemoveAll(a.Text(0))); });
    s.Method("TreeSize", [this](Args& a) -> Value {
      auto r = w_.TreeSize(a.Text(0));
      return resp(r.err, "Size", r.size);
    });
    s.Method("Symlink", [this](Args& a) -> Value { return resp(w_.Symlink(a.Text(0), a.Text(1))); });
    s.Method("Chown", [this](Args& a) -> Value { return resp(w_.Chown(a.Text(0), a.Int(1), a.Int(2))); });
    // The cast keeps the low 32 bits: 0o644 arrives as 420, while -1 would turn into 4294967295.
    s.Method("Chmod", [this](Args& a) -> Value { return resp(w_.Chmod(a.Text(0), static_cast<uint32_t>(a.Int(1)))); });
    s.Method("Chtimes", [this](Args& a) -> Value { return resp(w_.Chtimes(a.Text(0), timeArg(a, 1), timeArg(a, 2))); });
    s.Method("Truncate", [this](Args& a) -> Value { return resp(w_.Truncate(a.Text(0), a.Int(1))); });
    // The three readers share read() and its arguments; they differ only in how Data is handed
    // out: raw bytes, text or hex digits.
    s.Method("ReadFileAsBytes", [this](Args& a) -> Value {
      auto r = read(a);
      return resp(r.err, "Data", Bytes{std::move(r.data)});
    });
    s.Method("ReadFileAsText", [this](Args& a) -> Value {
      auto r = read(a);
      return resp(r.err, "Data", std::move(r.data));
    });
    s.Method("ReadFileAsHex", [this](Args& a) -> Value {
      auto r = read(a);
      return resp(r.err, "Data", HexEncode(r.data));
    });
    s.Method("WriteFileAsBytes", [this](Args& a) -> Value {
      auto data = bytesOf(a.Export(1));
      // Data that cannot be converted is answered here, before write is called, so the target file
      // stays as it was.
      if (!data) return resp({data.error()});
      return write(a, *data);
    });
    s.Method("WriteFileAsText", [this](Args& a) -> Value { return write(a, a.Text(1)); });
    s.Method("WriteFileAsHex", [this](Args& a) -> Value {
      auto data = jsapi::HexDecode(a.Text(1));
      if (!data) return resp({data.error()});  // storage is not touched
      return write(a, *data);
    });
    s.Method("ImportFile", [this](Args& a) -> Value { return resp(w_.ImportFile(a.Text(0), a.Text(1))); });
    s.Method("ExportFile", [this](Args& a) -> Value { return resp(w_.ExportFile(a.Text(0), a.Text(1))); });
    s.Method("CopyToVFS", [this](Args& a) -> Value { return resp(w_.CopyToVFS(a.Text(0), destOf(a), a.Text(2))); });
    s.Method("MoveToVFS", [this](Args& a) -> Value { return resp(w_.MoveToVFS(a.Text(0), destOf(a), a.Text(2))); });
  }

 private:
  static Value stat(const jsapi::VfsStatResp& r) { return resp(r.err, "Info", ItemValue(r.info)); }

  // Arguments 1 to 3 are numbers, the last narrowed to int. In write the data takes position 1, so
  // the same kind of numbers is read from 2 and 3.
  jsapi::VfsDataResp read(Args& a) { return w_.ReadFile(a.Text(0), a.Int(1), a.Int(2), static_cast<int>(a.Int(3))); }
  // The data comes as a parameter because each caller has already decoded argument 1 in its own
  // way.
  Value write(Args& a, std::string_view data) {
    return resp(w_.WriteFile(a.Text(0), data, a.Int(2), static_cast<int>(a.Int(3))));
  }
  // destOf: the back end of the destination VFS object (argument 1), or none for anything else.
  static vfsz::VirtualFSPtr destOf(Args& a) {
    // The cast gives null for a record of another kind, such as a result record, as well as for no
    // record. The null back end is then passed on to the wrapper's copy or move.
    auto obj = std::dynamic_pointer_cast<VfsObject>(a.RecordOf(1));
    return obj ? obj->innerFS() : nullptr;
  }

  jsapi::VfsWrapper w_;
};

// newVirtualFS builds a back end owned by the run: it is detached when the run is over.
Result<std::shared_ptr<Record>> newVirtualFS(jsEngine& e, const std::string& type, const std::string& target,
                                             const std::string& payload) {
  auto fs = jsapi::NewScriptVFS(type, target, payload, e.logFuncCB());
  if (!fs) return Unexpected(fs.error());
  // The closer holds the back end weakly. A shared pointer would keep every VFS that a script
  // makes in a loop alive until the run ends; this way one that is already gone is simply skipped.
  std::weak_ptr<vfsz::VirtualFS> weak = *fs;
  e.atRunEnd.push_back([weak] {
    if (auto f = weak.lock()) IgnoreError(f->Detach(), "the run has ended; a failed detach has nobody to report to");
  });
  // Deadline and run context are read when the script constructs the object, which is after step 1
  // of the install order has set the deadline.
  return std::static_pointer_cast<Record>(std::make_shared<VfsObject>(*fs, e.deadline, e.runCtx));
}

}  // namespace

// Registers no closer in atRunEnd, unlike newVirtualFS: detaching the back end remains the
// business of whoever supplied it.
std::shared_ptr<Record> newVfsObject(vfsz::VirtualFSPtr fs, TimePoint deadline, Context parent) {
  return std::make_shared<VfsObject>(std::move(fs), deadline, std::move(parent));
}

void initVfszFuncs(jsEngine& e, Runtime& rt) {
  rt.Set("VfsTypeDisk", jsapi::VfsTypeDisk);
  rt.Set("VfsTypeS3", jsapi::VfsTypeS3);
  rt.Set("VfsTypeAzure", jsapi::VfsTypeAzure);
  rt.Set("VfsTypeGCS", jsapi::VfsTypeGCS);
  rt.Set("VfsTypeSFTP", jsapi::VfsTypeSFTP);
  rt.Set("VfsTypeVorn", jsapi::VfsTypeVorn);
  rt.Set("SortByName", "name");
  rt.Set("SortByNameDirsFirst", "namedf");
  rt.Set("SortBySize", "size");
  rt.Set("SortByTime", "time");
  rt.Set("SortAsc", "asc");
  rt.Set("SortDesc", "desc");
  // The seek values equal POSIX SEEK_SET, SEEK_CUR and SEEK_END.
  rt.Set("FromStart", 0);
  rt.Set("FromCurrent", 1);
  rt.Set("FromEnd", 2);
  // The lambda captures the engine by reference, so e must outlive the runtime's use of this
  // constructor.
  rt.SetConstructor("VirtualFS", [&e](Args& a) -> std::shared_ptr<Record> {
    std::string type = a.Text(0), target = a.Text(1), payload = a.Text(2);
    auto obj = newVirtualFS(e, type, target, payload);
    if (!obj) {
      a.Fail(ErrorText(obj.error()));
      return nullptr;
    }
    return *obj;
  });
  // Without the host's callback the global is not defined at all, rather than failing when used.
  // Whatever is installed below this line is missing for such hosts too, so unconditional globals
  // belong above it.
  if (!e.cfg.OnVFSByNameNeeded) return;
  rt.SetConstructor("VirtualFSByName", [&e](Args& a) -> std::shared_ptr<Record> {
    std::string name = a.Text(0);
    // The host is asked anew at each construction; no definition is kept between two objects of
    // one name.
    auto def = e.cfg.OnVFSByNameNeeded(name);
    if (!def) {
      a.Fail(ErrorText(Errorf("new VirtualFSByName(%q): %w", name, def.error())));
      return nullptr;
    }
    // From here a named VFS takes the same path as a VirtualFS, including the detach at the run's
    // end. The message below differs from the one above so that a failed lookup can be told from a
    // definition that does not construct.
    auto obj = newVirtualFS(e, def->Type, def->Target, def->Payload);
    if (!obj) {
      a.Fail(ErrorText(Errorf("new VirtualFSByName(%q): could not construct VFS: %w", name, obj.error())));
      return nullptr;
    }
    return *obj;
  });
}

}  // namespace vorn::zeltan::internal
