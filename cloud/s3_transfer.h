// s3_transfer.h — the transfer manager of the S3 script client: one object up from a stream (a
// single put below the threshold, else a multipart upload with several parts in flight) and one
// object down into a local file in ranged pieces fetched side by side, each written at its offset.
//
// The figures are fixed defaults, not settings of a client: 16 MiB threshold, 8 MiB parts, 5
// requests in flight. A failed multipart upload is aborted, so no parts are left in the bucket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/s3.h"

namespace vorn::cloud::s3 {

struct TransferSettings {
  int64_t threshold = 16LL << 20;  // below it: one PutObject
  int64_t partSize = 8LL << 20;    // multipart part and download piece size
  int concurrency = 5;             // part or piece requests at once
  int maxParts = 10000;            // parts grow so that an object stays below this count
};

// PartSizeFor: the part size of part number n (from 1): partSize, doubled for each further
// maxParts/10 parts once half of maxParts are sent, so a stream of unknown length stays below
// maxParts parts up to the largest object the store takes.
[[nodiscard]] int64_t PartSizeFor(const TransferSettings& s, int n);

// UploadWriter takes an object's bytes as they come; Close sends what is left and gives the result.
// Destroying a writer that was not closed aborts its upload. Bytes are copied once, into a buffer
// of the part they belong to; parts go out from those buffers and emptied ones are used again, so a
// long upload touches no fresh memory after its first parts.
class UploadWriter final : public Writer {
 public:
  UploadWriter(const S3Client& client, Context ctx, std::string bucket, std::string key, PutOptions o = {},
               TransferSettings s = {});
  ~UploadWriter() override;
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  IOResult Write(std::string_view data) override;
  [[nodiscard]] Error Close();

 private:
  Error sendReady(bool all);
  Error wait();
  void abort();
  // freshBuffer: an emptied part buffer (or a new one) with room for the next part.
  std::string freshBuffer();

  const S3Client& c_;
  Context ctx_;
  CancelFunc cancel_;
  std::string bucket_, key_;
  PutOptions o_;
  TransferSettings s_;
  std::string buf_;       // bytes not yet handed to a part
  std::string uploadID_;  // set once the multipart upload began
  int part_ = 0;
  bool closed_ = false;
  Error failed_;  // the first failure (guarded by mu_ while parts run)
  std::mutex mu_;
  std::condition_variable cv_;
  int inflight_ = 0;
  std::vector<std::pair<int, std::string>> etags_;
  std::vector<std::pair<int, std::string>> sums_;
  std::vector<std::string> spare_;  // emptied part buffers (guarded by mu_)
  std::vector<std::thread> threads_;
};

// DownloadToFile writes the object into the open file fd at its offsets (size: the object's size,
// or -1 to ask with HeadObject) and gives the bytes written.
[[nodiscard]] Result<int64_t> DownloadToFile(const Context& ctx, const S3Client& client, const std::string& bucket,
                                             const std::string& key, int fd, int64_t size = -1,
                                             TransferSettings s = {});

}  // namespace vorn::cloud::s3
