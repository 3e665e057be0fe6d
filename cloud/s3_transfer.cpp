/*
 * Moves one object between the caller and the store in pieces that run side by side. On the way
 * up, Write gathers bytes and sendReady cuts them into parts, each sent by a thread of its own,
 * until Close sends the rest, waits for the threads and completes the upload. On the way down,
 * workers draw piece numbers from a shared counter and write each piece at its own offset. In both
 * directions the first failure of a piece is kept and cancels the other requests.
 */
#include "cloud/s3_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace vorn::cloud::s3 {

namespace {

constexpr int64_t kMaxPart = 5LL << 30;  // the store's largest part

// atOffset writes what a ranged GET delivers at its place in the file.
class atOffset final : public Writer {
 public:
  atOffset(int fd, int64_t off) : fd_(fd), off_(off) {}
  IOResult Write(std::string_view d) override {
    size_t done = 0;
    while (done < d.size()) {
      // pwrite leaves the descriptor's own position alone, so several workers can share fd_; a
      // short write goes round the loop for the rest.
      ssize_t n = ::pwrite(fd_, d.data() + done, d.size() - done, static_cast<off_t>(off_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {static_cast<int64_t>(done), Errorf("write local file: %s", std::strerror(errno))};
      done += static_cast<size_t>(n);
      off_ += n;
    }
    return {static_cast<int64_t>(done), {}};
  }

 private:
  int fd_;
  int64_t off_;
};

}  // namespace

int64_t PartSizeFor(const TransferSettings& s, int n) {
  // With 10000 parts at most, half is 5000 and step 1000: with the default partSize, part 5000 has
  // 8 MiB, part 5001 has 16 and part 6001 has 32. A step of 0 would double straight to the limit,
  // hence the max.
  const int half = s.maxParts / 2, step = std::max(1, s.maxParts / 10);
  int64_t size = s.partSize;
  for (int k = half; n > k && size < kMaxPart; k += step) size *= 2;
  return std::min(size, kMaxPart);
}

UploadWriter::UploadWriter(const S3Client& client, Context ctx, std::string bucket, std::string key, PutOptions o,
                           TransferSettings s)
    : c_(client), bucket_(std::move(bucket)), key_(std::move(key)), o_(std::move(o)), s_(s) {
  auto [pctx, cancel] = WithCancel(ctx);
  ctx_ = pctx;
  cancel_ = cancel;
}

UploadWriter::~UploadWriter() {
  if (!closed_) abort();
  cancel_();
}

IOResult UploadWriter::Write(std::string_view data) {
  if (closed_) return {0, Error::New("s3: write after close")};
  {
    std::lock_guard lock(mu_);
    if (failed_) return {0, failed_};
  }
  // Room for everything up to the threshold (or the next part) at once, so the buffer never moves.
  if (buf_.empty() && !data.empty()) buf_ = freshBuffer();
  buf_.append(data);
  if (Error e = sendReady(false)) return {0, e};
  return {static_cast<int64_t>(data.size()), {}};
}

std::string UploadWriter::freshBuffer() {
  std::string b;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  b.clear();
  b.reserve(static_cast<size_t>(uploadID_.empty() ? s_.threshold : PartSizeFor(s_, part_ + 1)));
  return b;
}

// sendReady starts the multipart upload once the threshold is reached and sends every whole part
// held (all: the rest too), waiting while the limit of requests in flight is reached. The parts
// read the held bytes where they lie; the last part to finish gives the buffer back for reuse.
Error UploadWriter::sendReady(bool all) {
  if (uploadID_.empty()) {
    if (static_cast<int64_t>(buf_.size()) < s_.threshold) return {};
    auto id = c_.CreateMultipartUpload(ctx_, bucket_, key_, o_);
    if (!id) return id.error();
    uploadID_ = *id;
  }
  if (buf_.empty() || (!all && static_cast<int64_t>(buf_.size()) < PartSizeFor(s_, part_ + 1))) return {};
  // The part threads hold views into these bytes, so shared ownership keeps them in place after
  // this call returns.
  auto held = std::make_shared<std::string>(std::move(buf_));
  buf_.clear();
  size_t off = 0;
  for (;;) {
    const int64_t want = PartSizeFor(s_, part_ + 1);
    const size_t left = held->size() - off;
    if (left == 0 || (!all && static_cast<int64_t>(left) < want)) break;
    const size_t take = std::min(left, static_cast<size_t>(want));
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return inflight_ < s_.concurrency || failed_; });
      if (failed_) return failed_;
      ++inflight_;
    }
    if (++part_ > s_.maxParts) {
      std::lock_guard lock(mu_);
      --inflight_;
      failed_ = Errorf("s3: the upload needs more than %d parts", s_.maxParts);
      return failed_;
    }
    // num is copied because part_ moves on, while uploadID_ is read without the lock since it is
    // set before the first thread starts.
    threads_.emplace_back([this, num = part_, held, data = std::string_view(*held).substr(off, take)]() mutable {
      std::string sum;
      auto etag = c_.UploadPart(ctx_, bucket_, key_, uploadID_, num, data, o_.sse, &sum);
      std::lock_guard lock(mu_);
      // Parts drop their hold under mu_, so at most one finds itself last. While sendReady still
      // holds the buffer the count stays above one, and the buffer is freed later instead of
      // reused.
      if (held.use_count() == 1) spare_.push_back(std::move(*held));
      held.reset();
      if (etag) {
        etags_.emplace_back(num, *etag);
        sums_.emplace_back(num, std::move(sum));
      } else if (!failed_) {
        failed_ = etag.error();
        cancel_();
      }
      --inflight_;
      cv_.notify_all();
    });
    off += take;
    // Finished part threads are joined as the upload goes.
    while (threads_.size() > static_cast<size_t>(s_.concurrency)) {
      threads_.front().join();
      threads_.erase(threads_.begin());
    }
  }
  // What is short of a part starts the next buffer.
  if (off < held->size()) {
    buf_ = freshBuffer();
    buf_.append(*held, off);
  }
  return {};
}

Error UploadWriter::wait() {
  // mu_ must not be held during the joins, as each part needs it to finish.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  return failed_;
}

void UploadWriter::abort() {
  // Cancel, then join, then abort: no part may still be in flight when the store is told to drop
  // the upload. That request gets a context of its own, ctx_ being cancelled by now.
  cancel_();
  IgnoreError(wait(), "the upload is being aborted; its own failure is what the caller hears of");
  if (!uploadID_.empty()) {
    auto [actx, acancel] = WithTimeout(Background(), std::chrono::seconds(30));
    IgnoreError(c_.AbortMultipartUpload(actx, bucket_, key_, uploadID_),
                "best effort: the store drops an upload left incomplete by its own rules");
    acancel();
  }
}

Error UploadWriter::Close() {
  if (closed_) return Error::New("s3: upload already closed");
  Error err;
  {
    std::lock_guard lock(mu_);
    err = failed_;
  }
  // No multipart upload has begun, so all bytes are still in buf_ and go out as one put, even when
  // there are none.
  if (!err && uploadID_.empty()) {
    closed_ = true;
    return c_.PutObject(ctx_, bucket_, key_, buf_, o_);
  }
  if (!err) err = sendReady(true);
  Error waited = wait();
  if (!err) err = waited;
  if (!err) {
    // Parts finish in any order; sorting the pairs puts both lists by part number, so checksums
    // match their parts by position. If one is missing none is sent, as a gap would shift the
    // rest.
    std::sort(etags_.begin(), etags_.end());
    std::sort(sums_.begin(), sums_.end());
    std::vector<std::string> checksums;
    for (auto& [n, s] : sums_)
      if (!s.empty()) checksums.push_back(s);
    if (checksums.size() != sums_.size()) checksums.clear();
    err = c_.CompleteMultipartUpload(ctx_, bucket_, key_, uploadID_, etags_, checksums);
  }
  if (err) abort();
  closed_ = true;
  return err;
}

Result<int64_t> DownloadToFile(const Context& ctx, const S3Client& client, const std::string& bucket,
                               const std::string& key, int fd, int64_t size, TransferSettings s) {
  if (size < 0) {
    auto h = client.HeadObject(ctx, bucket, key, {});
    if (!h) return Unexpected(h.error());
    size = h->size;
  }
  if (size == 0) {
    // An empty object still has to exist: one plain GET tells a missing key from an empty one.
    atOffset w(fd, 0);
    auto n = client.GetObject(ctx, bucket, key, 0, -1, {}, w);
    if (!n) return Unexpected(n.error());
    return *n;
  }
  const int64_t piece = s.partSize;
  // Rounded up: 20 MiB in pieces of 8 MiB makes 3, the last covering bytes 16777216 to 20971519.
  const int64_t pieces = (size + piece - 1) / piece;
  std::atomic<int64_t> next{0}, total{0};
  std::mutex mu;
  Error first;
  auto [pctx, cancel] = WithCancel(ctx);
  auto work = [&, pctx = pctx, cancel = cancel] {
    for (;;) {
      const int64_t i = next++;
      if (i >= pieces || pctx.Err()) return;
      const int64_t a = i * piece, b = std::min(size, a + piece) - 1;
      atOffset w(fd, a);
      auto n = client.GetObject(pctx, bucket, key, a, b, {}, w);
      Error e = n ? Error() : n.error();
      // An answer that ends early without an error would leave a gap in the file.
      if (!e && *n != b - a + 1) e = Errorf("s3: piece at %d ended after %d of %d bytes", a, *n, b - a + 1);
      if (e) {
        std::lock_guard lock(mu);
        if (!first) first = e;
        cancel();
        return;
      }
      total += *n;
    }
  };
  std::vector<std::thread> pool;
  const int64_t workers = std::min<int64_t>(s.concurrency, pieces);
  // Counts from 1 because the calling thread is the first worker.
  for (int64_t i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  cancel();
  if (first) return Unexpected(first);
  return total.load();
}

}  // namespace vorn::cloud::s3
