// temp_dir.h — scratch folders of test programs and benchmarks, named after the process that owns
// them, so that the folders of a program that was killed, timed out or crashed are found and
// removed by the next one.
//
// A folder is <base>/<prefix>-<pid>-XXXXXX, base being /dev/shm where the machine has it (the
// engine's many small synchronous commits are slow on a disk), else the system's temporary
// folder. The first folder a process makes with a prefix in a base removes the folders of that
// prefix there whose owner process is gone; a folder whose pid is alive (its owner, or a process
// that reuses the pid) is kept. The reaper of testservers::GuardTestProcess removes a program's
// folders of either base once the program has ended.
#pragma once

#include <string>
#include <string_view>

namespace vorn::testsupport {

// ScratchBase: /dev/shm when it is a folder, else the system's temporary folder.
[[nodiscard]] std::string ScratchBase();
// DiskBase: the system's temporary folder, for the few users that need a real disk (benchmarks
// of disk writes, folders on another device than ScratchBase) or a folder that programs may be
// run from.
[[nodiscard]] std::string DiskBase();

// ScratchOwner: the pid in a scratch folder's name "<prefix>-<pid>-XXXXXX"; 0 when the name is
// not of that form.
[[nodiscard]] int ScratchOwner(std::string_view name, std::string_view prefix);

// SweepStaleScratch removes base's folders of prefix whose owner process is gone.
void SweepStaleScratch(const std::string& base, std::string_view prefix);

// MakeScratchDir makes a new scratch folder of prefix for this process under base (ScratchBase()
// when empty) and gives its path; the first call for a prefix and base sweeps the stale folders
// there. A folder that cannot be made ends the program: nothing a test does would mean anything.
[[nodiscard]] std::string MakeScratchDir(const std::string& prefix, const std::string& base = "");

// TempDir is a new scratch folder (mode 0700) that is removed with everything in it when the
// handle goes. Move-only; a moved-from handle holds no folder.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorn-test", const std::string& base = "");
  ~TempDir();
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // dir / "a/b" is the path of a/b inside the folder.
  [[nodiscard]] std::string operator/(std::string_view name) const;
  // Write stores data as the file name inside the folder (its folders made as needed) and gives
  // the file's path.
  std::string Write(std::string_view name, std::string_view data) const;
  // Read gives the content of the file name inside the folder, "" when it cannot be read.
  [[nodiscard]] std::string Read(std::string_view name) const;

 private:
  void remove();
  std::string path_;
};

}  // namespace vorn::testsupport
