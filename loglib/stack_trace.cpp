/*
 * Walks the current call stack with libbacktrace and turns its frames into text. stackTrace and
 * callerName each start a walk over one shared state; onFrame gets the frames one by one, drops
 * the skipped ones, then either appends to the trace or stops at the first name. callerName passes
 * that name through qualifiedName, which only scans the string.
 */
#include "loglib/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace vorn::loglib {

namespace {

// One state serves the whole process, since libbacktrace has no call to free one.
backtrace_state* state() {
  static backtrace_state* st = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return st;
}

// __cxa_demangle returns a malloc'd buffer, hence the free; a name it rejects, such as a plain C
// symbol, is returned as it came.
std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string s(d);
    std::free(d);
    return s;
  }
  return name;
}

struct Frames {
  int skip;
  int want;  // frames to collect; -1 for all
  std::string out;
  std::string firstName;
  int seen = 0;
};

int onFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* f = static_cast<Frames*>(data);
  if (f->skip > 0) {
    --f->skip;
    return 0;
  }
  std::string name = function ? demangle(function) : std::string("?");
  if (f->want == 1) {
    f->firstName = function ? name : std::string();
    return 1;
  }
  f->out += name;
  f->out += "\n\t";
  f->out += file ? file : "?";
  f->out += ':';
  f->out += std::to_string(line);
  f->out += '\n';
  ++f->seen;
  return 0;
}

void onError(void*, const char*, int) {}

}  // namespace

std::string stackTrace(int skip) {
  // The walk begins at stackTrace's own frame, so one more is skipped: skip 0 starts at its
  // caller.
  Frames f{skip + 1, -1, {}, {}};
  if (auto* st = state()) backtrace_full(st, 0, onFrame, onError, &f);
  return f.out;
}

std::string callerName(int skip) {
  Frames f{skip + 1, 1, {}, {}};
  if (auto* st = state()) backtrace_full(st, 0, onFrame, onError, &f);
  return qualifiedName(f.firstName);
}

std::string qualifiedName(std::string_view sig) {
  // Cut the parameter list: the first "(" outside template brackets (that is not "operator()").
  int depth = 0;
  size_t cut = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<')
      ++depth;
    else if (c == '>')
      --depth;
    else if (c == '(' && depth == 0) {
      // The test i >= 8 keeps i - 8 from wrapping; in "x::operator()(int)" the scan steps over the
      // first "()" and cuts at the next "(".
      if (i >= 8 && sig.substr(i - 8, 8) == "operator" && i + 1 < sig.size() && sig[i + 1] == ')') {
        ++i;
        continue;
      }
      // "(anonymous namespace)" is part of the name.
      if (sig.substr(i).starts_with("(anonymous namespace)")) {
        i += std::strlen("(anonymous namespace)") - 1;
        continue;
      }
      cut = i;
      break;
    }
  }
  // For "void a::b(int) const" the cut is 9, leaving "void a::b"; the blank at 4 makes start 5,
  // which gives "a::b".
  std::string_view head = sig.substr(0, cut);
  // Cut the return type: the last blank outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<')
      ++depth;
    else if (c == '>')
      --depth;
    else if (c == ' ' && depth == 0 && !(head.substr(i + 1).starts_with("namespace)")))
      start = i + 1;
  }
  return std::string(head.substr(start));
}

}  // namespace vorn::loglib
