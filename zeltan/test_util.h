// test_util.h — helpers of the script engine tests: an engine whose log lines are kept, and runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "loglib/test_util.h"
#include "platform/file_io.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "zeltan/zeltan.h"

namespace vorn::zeltan::testing {

// Engine is a ZeltanEngine whose logger keeps every line down to trace.
struct Engine {
  std::shared_ptr<loglib::testing::Captured> captured = std::make_shared<loglib::testing::Captured>();
  std::shared_ptr<ZeltanEngine> eng;

  Engine() {
    auto logger =
        loglib::New("test", {loglib::OptSeverity(loglib::SeverityTrace), loglib::testing::captureInto(captured)});
    eng = NewZeltanEngine(*logger);
  }

  Error run(const std::string& source, std::chrono::nanoseconds timeout = std::chrono::seconds(20),
            const std::string& name = "test.js") {
    Script s{"id-1", name, source, timeout};
    Error err = eng->Run(Background(), s);
    settle();
    return err;
  }

  // settle writes out every line handed over so far and opens the capture again.
  void settle() {
    if (!eng->Logger) return;
    eng->Logger->Flush();
    IgnoreError(eng->Logger->Reconfigure({loglib::testing::captureInto(captured)}),
                "a capture writer always opens; the next assertion shows a missing line");
  }

  std::vector<std::string> lines() { return captured->snapshot(); }

  // comments gives the comments of the lines with the function name fn, in order.
  std::vector<std::string> comments(const std::string& fn) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find("\"fn\":\"" + fn + "\"") == std::string::npos) continue;
      auto p = l.find("\"comment\":\"");
      if (p == std::string::npos) {
        out.emplace_back();
        continue;
      }
      p += 11;
      std::string c;
      for (size_t i = p; i < l.size() && l[i] != '"'; ++i) {
        if (l[i] == '\\' && i + 1 < l.size()) {
          ++i;
          if (l[i] == 'n')
            c += '\n';
          else if (l[i] == 't')
            c += '\t';
          else if (l[i] == 'u' && i + 4 < l.size()) {
            unsigned cp = std::stoul(l.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (cp < 0x80)
              c += static_cast<char>(cp);
            else
              c += "?";
          } else
            c += l[i];
        } else
          c += l[i];
      }
      out.push_back(c);
    }
    return out;
  }

  // has: some line holds every one of the parts.
  bool has(std::initializer_list<std::string> parts) {
    for (const auto& l : lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
};

// Tree is a scratch folder that tests fill with files.
struct Tree : testsupport::TempDir {
  // write puts text at the relative path, creating its folders, and gives the full path.
  std::string write(const std::string& rel, const std::string& text) const { return Write(rel, text); }
};

// Snapshot gives every entry under the folder with its content, to tell that nothing changed.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string content;
    if (e.is_regular_file()) content = platform::ReadFile(e.path().string()).value_or(std::string());
    out[e.path().string()] = content;
  }
  return out;
}

// Arguments that no conversion takes: a text parameter is tried with a Symbol and an object whose
// toString throws (a BigInt has a text form), an integer parameter with a Symbol, a BigInt and an
// object whose valueOf throws.
inline const std::vector<std::string> kBadTexts = {"Symbol('s')", "{toString() { throw new Error('no text'); }}"};
inline const std::vector<std::string> kBadIntegers = {"Symbol('s')", "2n",
                                                      "{valueOf() { throw new Error('no number'); }}"};

// ConversionCall is the script of one conversion case: the call with its @ replaced by the bad
// argument must fail with the conversion's exception (a TypeError, or what toString or valueOf
// threw), which the script catches.
inline std::string ConversionCall(std::string call, const std::string& bad) {
  call.replace(call.find('@'), 1, bad);
  return "let caught = null;\ntry { " + call +
         "; } catch (e) { caught = e; }\n"
         "if (!(caught instanceof TypeError || (caught instanceof Error && /^no /.test(caught.message))))"
         " throw Error('the call did not fail with the conversion error: ' + String(caught));\n";
}

// js quotes a text as a script string literal.
inline std::string js(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// ok runs a script that throws on a failed check and expects it to end without error.
#define EXPECT_SCRIPT_OK(engine, source)           \
  do {                                             \
    ::vorn::Error err_ = (engine).run(source);     \
    EXPECT_FALSE(err_) << ::vorn::ErrorText(err_); \
  } while (0)

}  // namespace vorn::zeltan::testing
