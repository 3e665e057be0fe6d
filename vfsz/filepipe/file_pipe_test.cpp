#include "vfsz/filepipe/file_pipe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vorn::filepipe {
namespace {

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Pipe mustPipe() {
  auto p = New();
  EXPECT_TRUE(p.has_value()) << ErrorText(p.error());
  return std::move(*p);
}

// Number of open descriptors of this process that point at a pipe buffer file.
int openBufferFiles() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (std::string(target).find("vorn-pipe-") != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

std::string readAll(Reader& r, size_t chunk, Error* end) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto res = r.Read(buf);
    out.append(buf.data(), static_cast<size_t>(res.n));
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
}

TEST(FilePipe, SequentialStreamAndRereadAtOffsets) {
  auto p = mustPipe();
  const std::string data = pattern(1 << 20);
  std::thread w([&] {
    for (size_t i = 0; i < data.size(); i += 4096) {
      auto res = p.writer->Write(std::string_view(data).substr(i, 4096));
      ASSERT_FALSE(res.err) << ErrorText(res.err);
      ASSERT_EQ(res.n, 4096);
    }
    p.writer->Close();
  });
  Error end;
  std::string got = readAll(*p.reader, 10000, &end);
  w.join();
  EXPECT_TRUE(Is(end, vfsz::ErrEOF)) << ErrorText(end);
  EXPECT_EQ(got, data);

  // Bytes already delivered stay readable at any offset until the read side closes.
  std::string buf(100, '\0');
  auto res = p.reader->ReadAt(buf, 5000);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(buf, data.substr(5000, 100));
  res = p.reader->ReadAt(buf, static_cast<int64_t>(data.size()) - 40);
  EXPECT_EQ(res.n, 40);
  EXPECT_TRUE(Is(res.err, vfsz::ErrEOF));
  res = p.reader->ReadAt(buf, -1);
  EXPECT_TRUE(Is(res.err, ErrNegativeOffset));
  EXPECT_FALSE(p.reader->Close());
  res = p.reader->Read(buf);
  EXPECT_TRUE(Is(res.err, ErrClosedPipe));
}

TEST(FilePipe, WriterStaysAtMostOneWriteAheadOfSlowReader) {
  auto p = mustPipe();
  constexpr size_t kChunk = 1024;
  constexpr int kWrites = 40;
  std::atomic<int> writesDone{0};
  std::thread w([&] {
    const std::string chunk = pattern(kChunk);
    for (int i = 0; i < kWrites; ++i) {
      if (p.writer->Write(chunk).err) return;
      writesDone.fetch_add(1);
    }
    p.writer->Close();
  });
  std::string buf(kChunk, '\0');
  for (int i = 0; i < kWrites; ++i) {
    auto res = p.reader->ReadAt(buf, static_cast<int64_t>(i * kChunk));
    ASSERT_EQ(res.n, static_cast<int64_t>(kChunk));
    // Give the writer time to run ahead if the flow control let it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // After asking for i+1 chunks, write number i+1 (0-based) may have started, no later one.
    EXPECT_LE(writesDone.load(), i + 2) << "after read " << i;
  }
  w.join();
  EXPECT_EQ(writesDone.load(), kWrites);
}

TEST(FilePipe, OutOfOrderWriteAtIsReadInOrder) {
  auto p = mustPipe();
  const std::string data = pattern(64 * 1000, 7);
  std::thread w([&] {
    // Back to front, 1000 bytes at a time: the readable end moves only when the hole at 0 is filled.
    for (int i = 63; i >= 0; --i) {
      auto res = p.writer->WriteAt(std::string_view(data).substr(i * 1000, 1000), i * 1000);
      ASSERT_FALSE(res.err) << ErrorText(res.err);
    }
    p.writer->Close();
  });
  std::string mid(500, '\0');
  auto r1 = p.reader->ReadAt(mid, 40000);  // written early: served before the front is there
  EXPECT_FALSE(r1.err);
  EXPECT_EQ(mid, data.substr(40000, 500));
  Error end;
  std::string got = readAll(*p.reader, 7000, &end);
  w.join();
  EXPECT_TRUE(Is(end, vfsz::ErrEOF));
  EXPECT_EQ(got, data);
}

TEST(FilePipe, AGapLeftAtCloseIsAnErrorNotTheEnd) {
  auto p = mustPipe();
  // The far range first: it does not move the contiguous end, so neither write waits.
  ASSERT_FALSE(p.writer->WriteAt("tail", 10).err);
  ASSERT_FALSE(p.writer->WriteAt("head", 0).err);
  p.writer->Close();
  Error end;
  EXPECT_EQ(readAll(*p.reader, 100, &end), "head");
  EXPECT_TRUE(Is(end, ErrMissingRange)) << ErrorText(end);
  std::string buf(20, '\0');
  auto r = p.reader->ReadAt(buf, 0);
  EXPECT_EQ(r.n, 4);
  EXPECT_TRUE(Is(r.err, ErrMissingRange));
  r = p.reader->ReadAt(buf, 10);  // the last range ends the data as usual
  EXPECT_EQ(r.n, 4);
  EXPECT_TRUE(Is(r.err, vfsz::ErrEOF));
}

TEST(FilePipe, WriterClosedWithErrorFailsReadsPastTheData) {
  auto p = mustPipe();
  const Error boom = Error::New("upstream reset");
  ASSERT_FALSE(p.writer->Write("hello world").err);
  p.writer->CloseWithError(boom);
  std::string buf(5, '\0');
  auto res = p.reader->Read(buf);
  EXPECT_EQ(res.n, 5);
  EXPECT_FALSE(res.err);
  std::string big(100, '\0');
  res = p.reader->ReadAt(big, 6);
  EXPECT_EQ(res.n, 5);
  EXPECT_EQ(big.substr(0, 5), "world");
  EXPECT_TRUE(Is(res.err, boom));
  Error end;
  EXPECT_EQ(readAll(*p.reader, 3, &end), " world");
  EXPECT_TRUE(Is(end, boom));
  // The write side is closed: further writes are refused.
  EXPECT_TRUE(Is(p.writer->Write("x").err, ErrClosedPipe));
}

TEST(FilePipe, ReaderClosedWithErrorStopsTheWriter) {
  struct Case {
    const char* name;
    Error closeWith;
    Error wantWrite;
  };
  const Error upload = Error::New("store refused the object");
  for (const Case& c : {Case{"error", upload, upload}, Case{"none", Error{}, vfsz::ErrEOF}}) {
    SCOPED_TRACE(c.name);
    auto p = mustPipe();
    ASSERT_FALSE(p.writer->Write(pattern(100)).err);
    // Nothing asked yet and 100 bytes written: the next write waits until the reader closes.
    std::atomic<bool> returned{false};
    IOResult blocked;
    std::thread w([&] {
      blocked = p.writer->Write("more");
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    if (c.closeWith) {
      p.reader->CloseWithError(c.closeWith);
    } else {
      p.reader->Close();
    }
    w.join();
    EXPECT_TRUE(Is(blocked.err, c.wantWrite)) << ErrorText(blocked.err);
    EXPECT_TRUE(Is(p.writer->WriteAt("x", 0).err, c.wantWrite));
    p.writer->Close();
    Error got = p.writer->WaitForReader();
    if (c.closeWith) {
      EXPECT_TRUE(Is(got, c.closeWith));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(FilePipe, WaitForReaderBlocksUntilTheReaderCloses) {
  auto p = mustPipe();
  std::atomic<bool> done{false};
  std::thread w([&] {
    p.writer->Write("abc");
    p.writer->Close();
    EXPECT_FALSE(p.writer->WaitForReader());
    done = true;
  });
  std::string buf(3, '\0');
  EXPECT_EQ(p.reader->Read(buf).n, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  p.reader->Close();
  w.join();
  EXPECT_TRUE(done.load());
}

TEST(FilePipe, BufferFileIsReleasedWhenTheReaderCloses) {
  const int before = openBufferFiles();
  ASSERT_GE(before, 0);
  {
    auto p = mustPipe();
    EXPECT_EQ(openBufferFiles(), before + 1);
    ASSERT_FALSE(p.writer->Write(pattern(70000)).err);
    p.reader->Close();
    // The writer still exists, but the file is gone: nothing is kept for a closed reader.
    EXPECT_EQ(openBufferFiles(), before);
    EXPECT_TRUE(Is(p.writer->Write("x").err, vfsz::ErrEOF));
  }
  {
    // Dropping both sides without closing also releases it, and nothing stays in the folder.
    char dir[] = "/tmp/vorn-pipe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    {
      auto p = New(dir);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(openBufferFiles(), before + 1);
    }
    EXPECT_EQ(openBufferFiles(), before);
    EXPECT_EQ(::rmdir(dir), 0) << "buffer file left in the folder";
  }
  EXPECT_FALSE(New("/nonexistent/folder").has_value());
}

TEST(FilePipe, AReleasingReaderKeepsOnlyUnreadBytes) {
  auto p = mustPipe();
  p.reader->ReleaseConsumed();
  const std::string data = pattern(3 << 20, 4);
  std::thread w([&] {
    for (size_t i = 0; i < data.size(); i += 1 << 20) {
      ASSERT_FALSE(p.writer->Write(std::string_view(data).substr(i, 1 << 20)).err);
    }
    p.writer->Close();
  });
  std::string buf(1 << 20, '\0');
  std::string got;
  for (;;) {
    auto r = p.reader->Read(buf);
    got.append(buf.data(), static_cast<size_t>(r.n));
    if (r.err) break;
  }
  w.join();
  EXPECT_EQ(got, data);
  // Nothing of the file's space is held for the bytes already read.
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  int seen = 0;
  while (auto* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (std::string(target).find("vorn-pipe-") == std::string::npos) continue;
    struct stat st {};
    ASSERT_EQ(::stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "consumed bytes still take space";
    ++seen;
  }
  ::closedir(d);
  EXPECT_EQ(seen, 1);
  std::string one(1, '\0');
  EXPECT_TRUE(Is(p.reader->ReadAt(one, 0).err, ErrReleased));
}

TEST(FilePipe, DroppedWriterIsAnErrorNotTheEndOfData) {
  auto p = mustPipe();
  p.writer->Write("partial");
  p.writer.reset();
  Error end;
  EXPECT_EQ(readAll(*p.reader, 100, &end), "partial");
  EXPECT_TRUE(end);
  EXPECT_FALSE(Is(end, vfsz::ErrEOF));
}

}  // namespace
}  // namespace vorn::filepipe
