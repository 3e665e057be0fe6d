// console_sink.h — the console destinations: the console form on standard output or error.
#pragma once

#include <memory>

#include "loglib/async_writer.h"

namespace vorn::loglib {

// borrowedWriter writes to a stream the process owns (standard output or error) and never closes it.
class borrowedWriter {
 public:
  explicit borrowedWriter(int fd) : fd_(fd) {}
  vorn::Error Write(std::string_view data) const;

 private:
  int fd_;
};

// A sink rendering lines in console form. Without a stream (DstDiscard) it writes nothing.
// All console sinks of the process share one lock, so console lines never interleave.
class ConsoleSink : public LineSink {
 public:
  ConsoleSink(std::unique_ptr<borrowedWriter> out, bool color) : out_(std::move(out)), color_(color) {}
  vorn::Error WriteLine(Severity level, std::string_view line) override;
  // WriteLines renders the lines and writes them in one call, under the console lock once.
  vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines) override;
  bool BatchesLines() const override { return true; }

 private:
  std::unique_ptr<borrowedWriter> out_;
  bool color_;
};

// A sink writing each line to a first sink and then to a second one (the file, then its console copy).
class TeeSink : public LineSink {
 public:
  TeeSink(std::unique_ptr<LineSink> a, std::unique_ptr<LineSink> b) : a_(std::move(a)), b_(std::move(b)) {}
  vorn::Error WriteLine(Severity level, std::string_view line) override;
  vorn::Error WriteLines(std::string_view bytes, std::span<const LineRef> lines) override;
  bool BatchesLines() const override { return a_->BatchesLines() && b_->BatchesLines(); }
  vorn::Error Close() override;

 private:
  std::unique_ptr<LineSink> a_, b_;
};

}  // namespace vorn::loglib
