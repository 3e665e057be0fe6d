// stream.h — byte sinks and sources for the database's backup stream and its file formats.
//
// A ByteSink takes bytes in order; a ByteSource hands them out in order and answers 0 at its end.
// BufferedWriter and BufferedReader put a buffer of a chosen size in front of another sink or
// source; backup and restore reuse one that is already large enough instead of wrapping it again.
// None of these types is safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vorn::orvel {

// The end of a stream where a read may end, and an end inside an element that was begun.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Write takes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Read fills up to n bytes of buf and gives how many; 0 only at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// ReadFull reads exactly n bytes: ErrEOF when the source ends before the first one, ErrUnexpectedEOF
// when it ends after some of them.
[[nodiscard]] Error ReadFull(ByteSource& src, char* buf, size_t n);

class BufferedWriter final : public ByteSink {
 public:
  BufferedWriter(ByteSink& dst, size_t size);
  Error Write(std::string_view data) override;
  // Flush hands what is buffered to the sink below.
  Error Flush();
  [[nodiscard]] size_t Size() const { return cap_; }

 private:
  ByteSink& dst_;
  size_t cap_;
  std::string buf_;
};

class BufferedReader final : public ByteSource {
 public:
  BufferedReader(ByteSource& src, size_t size);
  Result<size_t> Read(char* buf, size_t n) override;
  [[nodiscard]] size_t Size() const { return cap_; }

 private:
  ByteSource& src_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

class StringSink final : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// FileSink and FileSource own an open descriptor and close it when they go.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  // Create makes (or truncates) the file with the mode bits.
  [[nodiscard]] static Result<std::unique_ptr<FileSink>> Create(const std::string& path, unsigned mode = 0666);
  Error Write(std::string_view data) override;
  // Close syncs nothing; it reports the close's own failure.
  Error Close();

 private:
  int fd_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  [[nodiscard]] static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace vorn::orvel
