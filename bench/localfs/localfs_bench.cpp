// Sequential reads and writes of a 256 MiB file through the local-disk back end's File beside
// plain read/write on the same disk and file, and the listing of a folder of 10,000 entries.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vfsz/localfs/host.h"
#include "vfsz/localfs/local_fs.h"

namespace {

using namespace vorn;
using namespace vorn::vfsz;

constexpr int64_t kFileSize = 256ll << 20;
constexpr size_t kChunk = 1 << 20;

// Owns the scratch folder that both sides work in. The file system is rooted at it, so "/big-vfs"
// lies on the same disk as the plain side's dir + "/big-plain".
struct Fixture {
  std::string dir;
  std::shared_ptr<localfs::localFS> fs;
  Fixture() {
    // VORN_BENCH_DIR chooses the disk to measure; unset, the folder goes under /var/tmp.
    const char* base = std::getenv("VORN_BENCH_DIR");
    dir = testsupport::MakeScratchDir("vorn-localfs-bench", base ? base : "/var/tmp");
    fs = *localfs::NewLocalFS(
        {localfs::WithRoot(dir), localfs::WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))});
    // The folder of 10,000 entries.
    ::mkdir((dir + "/many").c_str(), 0755);
    // The files f0 to f9999 stay empty, since only their listing is measured. They are made with
    // plain system calls, not through fs.
    for (int i = 0; i < 10000; ++i) {
      int fd = ::open((dir + "/many/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }
  ~Fixture() { IgnoreError(localfs::hostRemoveAll(dir), "benchmark clean-up: nothing is measured after it"); }
};

// Built by the first benchmark that asks and shared by the rest, which is how the read benchmarks
// find the files left by the write benchmarks. The folder is removed when the process exits.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One iteration opens the target, writes 256 chunks of 1 MiB and closes it, so the costs of
// opening and closing are in the figure.
void BM_WriteFile(benchmark::State& state) {
  auto& fx = fixture();
  std::string chunk(kChunk, 'v');
  for (auto _ : state) {
    auto f = *fx.fs->OpenFile(Context{}, "/big-vfs", OpenCopyTarget);
    for (int64_t done = 0; done < kFileSize; done += kChunk) benchmark::DoNotOptimize(f->Write(chunk).n);
    IgnoreError(f->Close(), "benchmark set-up: the tests check this call; a failure shows in the figures");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_WritePlain(benchmark::State& state) {
  auto& fx = fixture();
  std::string chunk(kChunk, 'v');
  const std::string path = fx.dir + "/big-plain";
  for (auto _ : state) {
    // O_TRUNC makes each iteration write the file anew from empty.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t done = 0; done < kFileSize; done += kChunk)
      benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Reads what BM_WriteFile left behind, so that benchmark has to run earlier in the same process.
void BM_ReadFile(benchmark::State& state) {
  auto& fx = fixture();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    auto f = *fx.fs->Open(Context{}, "/big-vfs", 0);
    for (;;) {
      IOResult r = f->Read(std::span<char>(buf));
      // This is the loop's only exit, so the end of the file too has to arrive as an err.
      if (r.err) break;
    }
    IgnoreError(f->Close(), "benchmark set-up: the tests check this call; a failure shows in the figures");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_ReadPlain(benchmark::State& state) {
  auto& fx = fixture();
  std::vector<char> buf(kChunk);
  const std::string path = fx.dir + "/big-plain";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // Ends at 0, the end of the file, and also at -1, an error.
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// ListAll is inside the timed loop, so the figure covers taking all the entries and not just
// opening the listing.
void BM_ReadDir10000(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto r = fx.fs->ReadDir(Context{}, "/many");
    benchmark::DoNotOptimize((*r)->ListAll().size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The baseline stats each entry as well as reading its name. Since readdir also gives "." and
// "..", n ends at 10002, while the item rate is reckoned on the 10,000 files.
void BM_ReadDirPlain(benchmark::State& state) {
  auto& fx = fixture();
  const std::string path = fx.dir + "/many";
  for (auto _ : state) {
    DIR* d = ::opendir(path.c_str());
    int fd = ::dirfd(d);
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
      // Looking names up relative to the open folder saves building a full path for each;
      // AT_SYMLINK_NOFOLLOW stats a link itself, not its target.
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}

// Writes first, so the reads find their files.
BENCHMARK(BM_WritePlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Benchmarks run in the order they are registered. MinTime repeats the 256 MiB pass until about
// two seconds have been measured.
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDirPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDir10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
