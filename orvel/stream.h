// stream.h — the byte streams of the database's backup stream and its file formats.
//
// The database reads and writes the shared byte streams (base/io.h): a Writer takes bytes in order,
// a Reader hands them out in order and gives ErrEOF at its end. BufferedWriter and BufferedReader
// put a buffer of a chosen size in front of another writer or reader; backup and restore reuse one
// that is already large enough instead of wrapping it again. FileSink and FileSource are a writer
// and a reader over a descriptor. None of these types is safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::orvel {

// The end of a stream where a read may end, and an end inside an element that was begun.
using vorn::ErrEOF;
using vorn::ErrUnexpectedEOF;

// BufferedWriter gathers small writes; a write at least as large as the buffer goes straight on.
// Write answers the whole count or an error; Flush hands what is buffered to the writer below.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& dst, size_t size);
  IOResult Write(std::string_view data) override;
  Error Flush();
  [[nodiscard]] size_t Size() const { return cap_; }

 private:
  Writer& dst_;
  size_t cap_;
  std::string buf_;
};

// BufferedReader reads ahead in pieces of its size. Bytes that came with an error are handed out
// first; the error follows with the read after them.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& src, size_t size);
  IOResult Read(std::span<char> buf) override;
  [[nodiscard]] size_t Size() const { return cap_; }

 private:
  Reader& src_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
  Error err_;  // the error that came with the buffered bytes, given once they are read
};

// FileSink and FileSource are the shared writer and reader of a descriptor (platform/file_io.h);
// built from a UniqueFd they own it and close it when they go.
using FileSink = platform::FdWriter;
using FileSource = platform::FdReader;

// CreateFileSink makes (or truncates) the file with the mode bits; OpenFileSource opens one to read.
[[nodiscard]] Result<std::unique_ptr<FileSink>> CreateFileSink(const std::string& path, unsigned mode = 0666);
[[nodiscard]] Result<std::unique_ptr<FileSource>> OpenFileSource(const std::string& path);

}  // namespace vorn::orvel
