// zip_archive.h — the zip archives of the database's export and legacy import, over libarchive.
//
// ZipWriter writes Deflate entries, encrypted with WinZip AES-256 when a password is given, into a
// writer. ZipReader walks the entries of an archive file in archive order and reads the data of
// the current one. libarchive's headers stay inside zip_archive.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "orvel/stream.h"

namespace vorn::orvel::db {

class ZipWriter final : public Writer {
 public:
  ~ZipWriter() override;
  // Open starts an archive over dst, handing it the archive's bytes in blocks of 4096; with a
  // password every entry is encrypted with it.
  [[nodiscard]] static Result<std::unique_ptr<ZipWriter>> Open(Writer& dst, const std::string& password);
  // CreateEntry starts a file entry of unknown size and no modification time; Write adds to it.
  Error CreateEntry(const std::string& name);
  IOResult Write(std::string_view data) override;
  // Close finishes the entry and writes the central directory.
  Error Close();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// MarkAE2 turns the WinZip AES entries of a finished archive file from vendor version AE-1 into
// AE-2: the version in their 0x9901 extra fields becomes 2 and their CRC fields 0, as AE-2 keeps
// no CRC of the plain text (the HMAC authenticates it). Archives without such entries stay.
[[nodiscard]] Error MarkAE2(const std::string& path);

struct ZipEntryInfo {
  std::string name;
  bool isDir = false;
  bool encrypted = false;
  unsigned mode = 0644;  // permission bits
};

class ZipReader final : public Reader {
 public:
  ~ZipReader() override;
  // Open reads the archive's directory; the password, when not empty, serves every entry.
  [[nodiscard]] static Result<std::unique_ptr<ZipReader>> Open(const std::string& path, const std::string& password);
  // Next moves to the next entry; nullopt after the last one.
  [[nodiscard]] Result<std::optional<ZipEntryInfo>> Next();
  // Read gives data of the current entry (ErrEOF at its end); a wrong or missing password fails here.
  IOResult Read(std::span<char> buf) override;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vorn::orvel::db
