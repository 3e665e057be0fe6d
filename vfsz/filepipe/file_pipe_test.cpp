#include "vfsz/filepipe/file_pipe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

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

// The descriptor links (/proc/self/fd/N) of this process that point at a pipe buffer file.
std::vector<std::string> bufferFileLinks() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (std::string(target).find("vorn-pipe-") != std::string::npos) out.push_back(link);
  }
  ::closedir(d);
  return out;
}

int openBufferFiles() { return static_cast<int>(bufferFileLinks().size()); }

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
    EXPECT_FALSE(p.writer->Close());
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

// The writer is held back exactly where the flow control says: after each read the test waits until
// the writer has done every write it may and then waits in the next one (or has written them all),
// and only then counts its writes.
TEST(FilePipe, WriterStaysAtMostOneWriteAheadOfSlowReader) {
  auto p = mustPipe();
  constexpr size_t kChunk = 1024;
  constexpr int kWrites = 40;
  std::atomic<int> writesDone{0}, writer{0};
  std::thread w([&] {
    writer = testsupport::ThreadID();
    const std::string chunk = pattern(kChunk);
    for (int i = 0; i < kWrites; ++i) {
      if (p.writer->Write(chunk).err) return;
      writesDone.fetch_add(1);
    }
    EXPECT_FALSE(p.writer->Close());
  });
  std::string buf(kChunk, '\0');
  for (int i = 0; i < kWrites; ++i) {
    auto res = p.reader->ReadAt(buf, static_cast<int64_t>(i * kChunk));
    ASSERT_EQ(res.n, static_cast<int64_t>(kChunk));
    // After asking for i+1 chunks, write number i+1 (0-based) may be done, no later one.
    const int allowed = std::min(kWrites, i + 2);
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return writesDone.load() == allowed && (allowed == kWrites || testsupport::ThreadWaits(writer)); },
        "the writer waits after write " + std::to_string(allowed)))
        << "after read " << i << ": " << writesDone.load() << " writes done";
    EXPECT_EQ(writesDone.load(), allowed) << "after read " << i;
  }
  w.join();
  EXPECT_EQ(writesDone.load(), kWrites);
}

// With a lead the writer goes on that many bytes past what was asked for, and no further; the
// reader still gets every byte in order.
TEST(FilePipe, WriterWithALeadRunsThatFarAhead) {
  auto p = mustPipe();
  constexpr size_t kChunk = 1024;
  constexpr int kWrites = 40, kLead = 5;
  p.writer->AllowLead(kLead * kChunk);
  std::atomic<int> writesDone{0}, writer{0};
  const std::string chunk = pattern(kChunk);
  std::thread w([&] {
    writer = testsupport::ThreadID();
    for (int i = 0; i < kWrites; ++i) {
      if (p.writer->Write(chunk).err) return;
      writesDone.fetch_add(1);
    }
    EXPECT_FALSE(p.writer->Close());
  });
  // Each count is taken once the writer waits in its next write (or has written them all).
  auto heldAt = [&](int allowed) {
    return testsupport::Eventually(
        [&] { return writesDone.load() == allowed && (allowed == kWrites || testsupport::ThreadWaits(writer)); },
        "the writer waits after write " + std::to_string(allowed));
  };
  // Before any read the writer gets the lead's writes and the one after them done.
  ASSERT_TRUE(heldAt(kLead + 1)) << writesDone.load() << " writes done";
  EXPECT_EQ(writesDone.load(), kLead + 1);
  std::string buf(kChunk, '\0');
  for (int i = 0; i < kWrites; ++i) {
    auto res = p.reader->ReadAt(buf, static_cast<int64_t>(i * kChunk));
    ASSERT_EQ(res.n, static_cast<int64_t>(kChunk));
    EXPECT_EQ(buf, chunk);
    const int allowed = std::min(kWrites, i + 2 + kLead);
    ASSERT_TRUE(heldAt(allowed)) << "after read " << i << ": " << writesDone.load() << " writes done";
    EXPECT_EQ(writesDone.load(), allowed) << "after read " << i;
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
    EXPECT_FALSE(p.writer->Close());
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
  EXPECT_FALSE(p.writer->Close());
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
  EXPECT_FALSE(p.writer->CloseWithError(boom));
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
    std::atomic<int> writer{0};
    IOResult blocked;
    std::thread w([&] {
      writer = testsupport::ThreadID();
      blocked = p.writer->Write("more");
      returned = true;
    });
    // The close comes once the write waits in the pipe (not before the writer got there).
    EXPECT_TRUE(testsupport::Eventually([&] { return writer.load() != 0 && testsupport::ThreadWaits(writer); },
                                        "the write waits"));
    EXPECT_FALSE(returned.load());
    if (c.closeWith) {
      EXPECT_FALSE(p.reader->CloseWithError(c.closeWith));
    } else {
      EXPECT_FALSE(p.reader->Close());
    }
    w.join();
    EXPECT_TRUE(Is(blocked.err, c.wantWrite)) << ErrorText(blocked.err);
    EXPECT_TRUE(Is(p.writer->WriteAt("x", 0).err, c.wantWrite));
    EXPECT_FALSE(p.writer->Close());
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
  std::atomic<int> writer{0};
  std::thread w([&] {
    writer = testsupport::ThreadID();
    p.writer->Write("abc");
    EXPECT_FALSE(p.writer->Close());
    EXPECT_FALSE(p.writer->WaitForReader());
    done = true;
  });
  std::string buf(3, '\0');
  EXPECT_EQ(p.reader->Read(buf).n, 3);
  // The writer has closed and waits for the reader (the only wait after its write).
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadWaits(writer); }, "the writer waits"));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(p.reader->Close());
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
    EXPECT_FALSE(p.reader->Close());
    // The writer still exists, but the file is gone: nothing is kept for a closed reader.
    EXPECT_EQ(openBufferFiles(), before);
    EXPECT_TRUE(Is(p.writer->Write("x").err, vfsz::ErrEOF));
  }
  {
    // Dropping both sides without closing also releases it, and nothing stays in the folder.
    const testsupport::TempDir dir("vorn-pipe-test");
    {
      auto p = New(dir.path());
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(openBufferFiles(), before + 1);
    }
    EXPECT_EQ(openBufferFiles(), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "buffer file left in the folder";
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
    EXPECT_FALSE(p.writer->Close());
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
  auto links = bufferFileLinks();
  ASSERT_EQ(links.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(links[0].c_str(), &st), 0);
  EXPECT_LE(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "consumed bytes still take space";
  std::string one(1, '\0');
  EXPECT_TRUE(Is(p.reader->ReadAt(one, 0).err, ErrReleased));
}

// A releasing reader that waits takes writes at its position straight from the writer's buffer;
// what it cannot take goes through the buffer file. Every interleaving must give the same stream.
TEST(FilePipe, ReleasingReaderInterleavings) {
  struct Write {
    int64_t off;
    size_t len;
  };
  enum End { Closed, WriterFails, ReaderCloses };
  struct Case {
    const char* name;
    bool readerFirst;  // the reader waits before the first write
    std::vector<Write> writes;
    size_t readChunk;
    End end;
    size_t wantBytes;  // what the reader receives
  };
  const std::vector<Case> cases = {
      {"reader first, a write larger than the read", true, {{0, 3000}}, 1000, Closed, 3000},
      {"reader first, writes smaller than the read", true, {{0, 100}, {100, 100}, {200, 5000}}, 4096, Closed, 5200},
      {"writer first", false, {{0, 2000}, {2000, 2000}, {4000, 10}}, 1500, Closed, 4010},
      {"positioned write ahead of the reader", true, {{5000, 1000}, {0, 3000}, {3000, 2000}}, 1024, Closed, 6000},
      {"a write overlapping what was read", true, {{0, 1000}, {500, 1500}, {2000, 100}}, 700, Closed, 2100},
      {"writer fails mid-stream", true, {{0, 1500}}, 1000, WriterFails, 1500},
      {"reader closes mid-stream", true, {{0, 1000}, {1000, 1000}, {2000, 1000}}, 1000, ReaderCloses, 1000},
  };
  const std::string data = pattern(8000, 9);
  const Error boom = Error::New("boom");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = mustPipe();
    p.reader->ReleaseConsumed();
    std::vector<IOResult> results;
    const int reader = testsupport::ThreadID();
    std::thread w([&] {
      // "Reader first": the first write comes once the reader waits for it.
      if (c.readerFirst) {
        EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadWaits(reader); }, "the reader waits"));
      }
      for (const Write& wr : c.writes) {
        results.push_back(
            p.writer->WriteAt(std::string_view(data).substr(static_cast<size_t>(wr.off), wr.len), wr.off));
        // Let a reader that was woken come back and wait again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_FALSE(p.writer->CloseWithError(c.end == WriterFails ? boom : Error{}));
    });
    std::string got, buf(c.readChunk, '\0');
    Error end;
    for (;;) {
      auto r = p.reader->Read(buf);
      got.append(buf.data(), static_cast<size_t>(r.n));
      if (r.err) {
        end = r.err;
        break;
      }
      if (c.end == ReaderCloses && got.size() >= c.wantBytes) {
        EXPECT_FALSE(p.reader->CloseWithError(boom));
        break;
      }
    }
    w.join();
    EXPECT_EQ(got, data.substr(0, c.wantBytes));
    switch (c.end) {
      case Closed:
        EXPECT_TRUE(Is(end, vfsz::ErrEOF)) << ErrorText(end);
        for (const auto& r : results) EXPECT_FALSE(r.err) << ErrorText(r.err);
        break;
      case WriterFails:
        EXPECT_TRUE(Is(end, boom)) << ErrorText(end);
        break;
      case ReaderCloses:
        // The last write comes after the close: it fails with the reader's error.
        EXPECT_TRUE(Is(results.back().err, boom)) << ErrorText(results.back().err);
        EXPECT_TRUE(Is(p.writer->WaitForReader(), boom));
        break;
    }
    // Positions the reader passed are gone; the rest of a closed stream is still readable.
    std::string one(1, '\0');
    if (c.end == Closed) {
      EXPECT_TRUE(Is(p.reader->ReadAt(one, 0).err, ErrReleased));
      EXPECT_TRUE(Is(p.reader->ReadAt(one, static_cast<int64_t>(got.size()) - 1).err, ErrReleased));
    }
  }
}

// A releasing reader's pipe keeps the write ahead of the reader in memory; partial reads of it,
// positioned reads into it and the reads after those all see the same stream.
TEST(FilePipe, ReleasingReaderReadsTheWriteAheadInPieces) {
  auto p = mustPipe();
  p.reader->ReleaseConsumed();
  const std::string data = pattern(2000, 3);
  ASSERT_FALSE(p.writer->Write(std::string_view(data).substr(0, 1000)).err);
  std::string part(400, '\0');
  ASSERT_EQ(p.reader->Read(part).n, 400);
  EXPECT_EQ(part, data.substr(0, 400));
  std::string ahead(100, '\0');
  auto r = p.reader->ReadAt(ahead, 700);
  EXPECT_FALSE(r.err) << ErrorText(r.err);
  EXPECT_EQ(ahead, data.substr(700, 100));
  std::string rest(1000, '\0');
  r = p.reader->Read(rest);
  ASSERT_EQ(r.n, 600);
  EXPECT_EQ(rest.substr(0, 600), data.substr(400, 600));
  ASSERT_FALSE(p.writer->Write(std::string_view(data).substr(1000)).err);
  EXPECT_FALSE(p.writer->Close());
  Error end;
  EXPECT_EQ(readAll(*p.reader, 300, &end), data.substr(1000));
  EXPECT_TRUE(Is(end, vfsz::ErrEOF)) << ErrorText(end);
}

// A positioned read that waits ahead of a releasing reader is served by the write it waited for,
// also when the pipe keeps that write in memory: on a fresh pipe and after sequential reads.
TEST(FilePipe, ReleasingReaderReadAtWaitsForAStagedWrite) {
  const std::string data = pattern(3000, 4);
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "after a sequential read" : "fresh pipe");
    auto p = mustPipe();
    p.reader->ReleaseConsumed();
    if (readFirst) {
      ASSERT_FALSE(p.writer->Write(std::string_view(data).substr(0, 1000)).err);
      std::string head(1000, '\0');
      ASSERT_EQ(p.reader->Read(head).n, 1000);
    }
    std::string ahead(500, '\0');
    IOResult r;
    std::atomic<int> readerID{0};
    std::thread reader([&] {
      readerID = testsupport::ThreadID();
      r = p.reader->ReadAt(ahead, 1500);
    });
    // The write that covers the read comes once the read waits.
    EXPECT_TRUE(testsupport::Eventually([&] { return readerID.load() != 0 && testsupport::ThreadWaits(readerID); },
                                        "the read waits"));
    const size_t from = readFirst ? 1000 : 0;
    ASSERT_FALSE(p.writer->Write(std::string_view(data).substr(from, 3000 - from)).err);
    reader.join();
    EXPECT_EQ(r.n, 500) << ErrorText(r.err);
    EXPECT_FALSE(r.err) << ErrorText(r.err);
    EXPECT_EQ(ahead, data.substr(1500, 500));
    // The sequential reads go on from where they stood.
    EXPECT_FALSE(p.writer->Close());
    Error end;
    EXPECT_EQ(readAll(*p.reader, 700, &end), data.substr(from));
    EXPECT_TRUE(Is(end, vfsz::ErrEOF)) << ErrorText(end);
  }
}

// Size of this process's one pipe buffer file.
off_t bufferFileSize() {
  struct stat st {};
  auto links = bufferFileLinks();
  return links.size() == 1 && ::stat(links[0].c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FilePipe, HandedOverBytesNeverTakeBufferSpace) {
  const std::string data = pattern(1 << 20, 5);
  auto p = mustPipe();
  p.reader->ReleaseConsumed();
  std::string buf(data.size(), '\0');
  IOResult r;
  std::atomic<int> reader{0};
  std::thread rd([&] {
    reader = testsupport::ThreadID();
    r = p.reader->Read(buf);
  });
  // The write comes once the reader waits for it, so it is handed over.
  EXPECT_TRUE(testsupport::Eventually([&] { return reader.load() != 0 && testsupport::ThreadWaits(reader); },
                                      "the reader waits"));
  ASSERT_FALSE(p.writer->Write(data).err);
  rd.join();
  ASSERT_EQ(r.n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(buf, data);
  EXPECT_EQ(bufferFileSize(), 0) << "the waiting reader's bytes went through the buffer file";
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
