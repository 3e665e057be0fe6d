/*
 * Runs piped files over real pipes from filepipe::New, with a plain thread in the place of a back
 * end's transfer task and storeFS as the owner that records log events and Stat calls. For
 * downloads the Download fixture's thread writes an object into the pipe while the test reads the
 * file; for uploads the test writes and a thread drains the pipe and answers with a chosen result.
 * The file and its transfer thread meet only in the pipe, so both ends have to be closed before
 * the thread can be joined and the shared results compared. The checks cover byte counts, the
 * errors that cross the pipe, the logged events and repeated closes.
 */
#include "vfsz/pipedfile/piped_file.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "vfsz/vfsz/base_fs.h"

namespace vorn::pipedfile {
namespace {

using vfsz::ErrEOF;

// One logged call, copied into owned strings because the callback gets views that need not outlive
// it. The key-value pairs keep their order, which the tests index into.
struct Event {
  vfsz::Severity sev;
  std::string fn, tag;
  Error err;
  std::vector<std::pair<std::string, std::string>> kvs;
};

// A store back end as far as the piped file uses it: name, log and Stat.
class storeFS final : public vfsz::BaseFS {
 public:
  storeFS() {
    SetLogCB([this](vfsz::Severity sev, std::string_view, std::string_view fn, std::string_view tag, const Error& err,
                    TimePoint, int64_t, int64_t, const vfsz::LogKVs& kvs) {
      // The lock lets events arrive from another thread than the one that calls take.
      std::scoped_lock lk(mu);
      Event e{sev, std::string(fn), std::string(tag), err, {}};
      for (const auto& kv : kvs) e.kvs.emplace_back(kv.Key, kv.ValueText());
      events.push_back(std::move(e));
    });
  }
  std::string SvcName() override { return "vfs-store"; }
  Result<vfsz::FileInfoPtr> Stat(const Context& ctx, const std::string& path) override {
    statPath = path;
    // Records whether the caller's context carried a deadline, so the test can tell that
    // File::Stat set one without waiting for it to pass.
    hadDeadline = ctx.Deadline().has_value();
    return vfsz::FileInfoPtr(vfsz::NewFileInfo("obj", false, 1234, {}));
  }
  Result<vfsz::DirReaderPtr> ReadDir(const Context&, const std::string&) override {
    return Unexpected(vfsz::ErrNotDir);
  }
  Error RemoveAll(const Context&, const std::string&) override { return {}; }
  Result<int64_t> TreeSize(const Context&, const std::string&) override { return 0; }

  // Hands over the events gathered so far and leaves the list empty, so a later check sees only
  // what was logged after it.
  std::vector<Event> take() {
    std::scoped_lock lk(mu);
    return std::exchange(events, {});
  }

  std::mutex mu;
  std::vector<Event> events;
  std::string statPath;
  bool hadDeadline = false;
};

// The pattern repeats every 23 bytes, which divides neither the 1000-byte writes nor the 777-byte
// reads. A chunk that is lost, doubled or out of place therefore shifts the letters: 1000 % 23 is
// 11, so the second write starts with 'l', not 'a'.
std::string object(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The thread keeps a pointer to this object for taskWriteErr, so a Download must stay where it was
// made until the thread is joined.
struct Download {
  std::shared_ptr<storeFS> fs = std::make_shared<storeFS>();
  std::shared_ptr<File> file;
  std::thread task;
  Error taskWriteErr;

  // The transfer task copies the object from offset on in 1000-byte writes, then closes with end.
  Download(const std::string& obj, int64_t offset, Error failAtEnd = {}) {
    auto p = filepipe::New();
    EXPECT_TRUE(p.has_value());
    auto w = std::shared_ptr<filepipe::Writer>(std::move(p->writer));
    task = std::thread([w, obj, offset, failAtEnd, this] {
      for (size_t i = static_cast<size_t>(offset); i < obj.size(); i += 1000) {
        auto r = w->Write(std::string_view(obj).substr(i, 1000));
        // A write fails once the reader is closed. The task keeps the error for the test and
        // closes its own end with it, as a back end's transfer would.
        if (r.err) {
          taskWriteErr = r.err;
          EXPECT_FALSE(w->CloseWithError(r.err));
          return;
        }
      }
      // An empty failAtEnd closes the pipe normally and the reader meets the end of the data;
      // otherwise the reader gets this error after the last byte.
      EXPECT_FALSE(w->CloseWithError(failAtEnd));
    });
    file = New("/bucket/obj", std::move(p->reader), nullptr, offset, fs);
  }
  ~Download() {
    // The join runs before the file member is destroyed, so a test must not count on that
    // destruction to unblock the task; it closes the file or reads to the end itself.
    if (task.joinable()) task.join();
  }
};

// Reads until an error of whatever kind and hands it back in end. The bytes are appended before
// the error is looked at, because a read may return both.
std::string readAll(File& f, Error* end) {
  std::string out, buf(777, '\0');
  for (;;) {
    auto r = f.Read(buf);
    out.append(buf.data(), static_cast<size_t>(r.n));
    if (r.err) {
      *end = r.err;
      return out;
    }
  }
}

TEST(PipedFile, DownloadStreamsFromTheOffset) {
  const std::string obj = object(10000);
  Download d(obj, 100);
  std::string buf(50, '\0');
  // ReadAt counts from the opening offset, so position 0 is the object's byte 100.
  auto r = d.file->ReadAt(buf, 0);
  EXPECT_EQ(r.n, 50);
  EXPECT_EQ(buf, obj.substr(100, 50));
  Error end;
  EXPECT_EQ(readAll(*d.file, &end), obj.substr(100));
  EXPECT_TRUE(Is(end, ErrEOF));
  r = d.file->Read(buf);  // after the last byte: still the end
  EXPECT_TRUE(Is(r.err, ErrEOF));
  // The first 50 bytes count twice, once for ReadAt and once for the full read of 9900, because
  // ReadAt did not move the stream.
  EXPECT_EQ(d.file->BytesRead(), 50 + 9900);
  EXPECT_FALSE(d.file->Close());
  auto ev = d.fs->take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().fn, "file.Close");
  EXPECT_EQ(ev.back().tag, "reader.Close");
  EXPECT_EQ(ev.back().sev, vfsz::SevDebug);
  ASSERT_EQ(ev.back().kvs.size(), 3u);
  EXPECT_EQ(ev.back().kvs[0], (std::pair<std::string, std::string>{"path", "/bucket/obj"}));
  EXPECT_EQ(ev.back().kvs[1], (std::pair<std::string, std::string>{"bytesRead", "9950"}));
  EXPECT_EQ(ev.back().kvs[2], (std::pair<std::string, std::string>{"bytesWritten", "0"}));
}

TEST(PipedFile, FailedDownloadReachesTheReader) {
  const std::string obj = object(3000);
  const Error reset = Error::New("connection reset by the store");
  Download d(obj, 0, reset);
  Error end;
  EXPECT_EQ(readAll(*d.file, &end), obj);
  EXPECT_TRUE(Is(end, reset));
  char one;
  EXPECT_TRUE(Is(d.file->Read(std::span<char>(&one, 1)).err, reset));  // and again after it
  EXPECT_FALSE(d.file->Close());
}

TEST(PipedFile, EarlyCloseOfADownloadStopsTheTransfer) {
  // One MiB takes 1049 writes of 1000 bytes, so the transfer is meant to be still under way when
  // the file is closed after 10 bytes.
  const std::string obj = object(1 << 20);
  Download d(obj, 0);
  std::string buf(10, '\0');
  EXPECT_EQ(d.file->Read(buf).n, 10);
  EXPECT_FALSE(d.file->Close());
  // The join comes before taskWriteErr is read, as the thread writes it without a lock.
  d.task.join();
  EXPECT_TRUE(Is(d.taskWriteErr, ErrEOF)) << ErrorText(d.taskWriteErr);
  // A second close is harmless.
  EXPECT_FALSE(d.file->Close());
}

TEST(PipedFile, WrongDirectionFailsAtOnce) {
  Download d(object(10), 0);
  auto w = d.file->Write("x");
  EXPECT_TRUE(Is(w.err, ErrUnableToWrite));
  EXPECT_EQ(w.err.Message(), "unable to write to this cloud file");
  EXPECT_TRUE(Is(d.file->WriteAt("x", 0).err, ErrUnableToWrite));
  EXPECT_EQ(d.file->BytesWritten(), 0);

  auto p = filepipe::New();
  ASSERT_TRUE(p.has_value());
  auto fs = std::make_shared<storeFS>();
  auto up = New("/bucket/up", nullptr, std::move(p->writer), 0, fs);
  std::string buf(4, '\0');
  auto r = up->Read(buf);
  EXPECT_EQ(r.err.Message(), "unable to read from this cloud file");
  EXPECT_TRUE(Is(up->ReadAt(buf, 0).err, ErrUnableToRead));
  EXPECT_EQ(up->BytesRead(), 0);
  EXPECT_TRUE(fs->take().empty());  // nothing logged
  // No transfer task serves this pipe, so the test closes the read end itself; otherwise the
  // upload's Close would wait for a reader that never answers.
  EXPECT_FALSE(p->reader->Close());
  EXPECT_FALSE(up->Close());
  EXPECT_FALSE(d.file->Close());
}

TEST(PipedFile, SeekAnswersOnlyWhereTheStreamStands) {
  const std::string obj = object(10000);
  Download d(obj, 4096);
  struct Case {
    int64_t off;
    int whence;
    bool ok;
  };
  // Offset 0 from the start is refused too, because the stream was opened at 4096. Whence 2 is
  // refused whatever the offset.
  for (auto c : {Case{4096, 0, true}, Case{0, 0, false}, Case{0, 1, true}, Case{10, 1, false}, Case{0, 2, false}}) {
    auto r = d.file->Seek(c.off, c.whence);
    EXPECT_EQ(r.has_value(), c.ok) << c.off << "/" << c.whence;
    if (r) {
      EXPECT_EQ(*r, 4096);
    } else {
      EXPECT_TRUE(Is(r.error(), vfsz::ErrOpNotSupported));
    }
  }
  auto ev = d.fs->take();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].tag, "ok");
  EXPECT_EQ(ev[0].sev, vfsz::SevDebug);
  EXPECT_EQ(ev[1].tag, "fail");
  EXPECT_EQ(ev[1].sev, vfsz::SevError);
  EXPECT_EQ(ev[1].err.Message(), "operation not supported");

  // Once reads moved the stream, the opening offset is gone: only the current position is answered.
  std::string buf(100, '\0');
  ASSERT_EQ(d.file->Read(buf).n, 100);
  EXPECT_FALSE(d.file->Seek(4096, 0).has_value());
  // 4096 from the opening plus the 100 bytes read gives 4196, for both ways of asking.
  EXPECT_EQ(d.file->Seek(4196, 0).value_or(-1), 4196);
  EXPECT_EQ(d.file->Seek(0, 1).value_or(-1), 4196);
  EXPECT_FALSE(d.file->Close());
}

TEST(PipedFile, UploadCloseReturnsTheTransferResult) {
  const Error refused = Error::New("the store refused the object");
  struct Case {
    const char* name;
    Error taskErr;
    Error want;
    const char* tag;
  };
  // The table pairs what the transfer task closes with and what Close must return; end of data is
  // turned into success, and the tag tells which step logged last.
  for (const auto& c :
       {Case{"stored", Error{}, Error{}, "writer.Close"}, Case{"end of data", ErrEOF, Error{}, "writer.Close"},
        Case{"store error", refused, refused, "upload"}}) {
    SCOPED_TRACE(c.name);
    auto p = filepipe::New();
    ASSERT_TRUE(p.has_value());
    auto fs = std::make_shared<storeFS>();
    auto r = std::shared_ptr<filepipe::Reader>(std::move(p->reader));
    std::string stored;
    // The thread uses stored and c by reference, so it has to be joined within the same round of
    // the loop.
    std::thread task([r, &stored, &c] {
      std::string buf(333, '\0');
      for (;;) {
        auto res = r->Read(buf);
        stored.append(buf.data(), static_cast<size_t>(res.n));
        if (res.err) break;
      }
      // The task answers only after it has drained the pipe; this is the result the upload's Close
      // waits for.
      EXPECT_FALSE(r->CloseWithError(c.taskErr));
    });
    auto up = New("/bucket/up", nullptr, std::move(p->writer), 0, fs);
    EXPECT_FALSE(up->Seek(0, 0).has_value());  // an upload never seeks
    const std::string body = object(5000);
    EXPECT_EQ(up->Write(body.substr(0, 3000)).n, 3000);
    // Offset 3000 continues exactly where the first write stopped, so the two calls make one
    // unbroken stream of 5000 bytes.
    EXPECT_EQ(up->WriteAt(body.substr(3000), 3000).n, 2000);
    Error err = up->Close();
    task.join();
    EXPECT_EQ(stored, body);
    EXPECT_EQ(up->BytesWritten(), 5000);
    if (c.want) {
      EXPECT_EQ(err, c.want);  // exactly the transfer's error
    } else {
      EXPECT_FALSE(err) << ErrorText(err);
    }
    auto ev = fs->take();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().tag, c.tag);
    EXPECT_EQ(ev.back().sev, c.want ? vfsz::SevError : vfsz::SevDebug);
    EXPECT_EQ(up->Close(), err);  // a second close gives the same answer
  }
}

TEST(PipedFile, StatAsksTheOwnerUnderADeadline) {
  Download d(object(10), 0);
  auto st = d.file->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)->Size(), 1234);
  EXPECT_EQ(d.fs->statPath, "/bucket/obj");
  EXPECT_TRUE(d.fs->hadDeadline);
  EXPECT_FALSE(d.file->Close());
}

}  // namespace
}  // namespace vorn::pipedfile
