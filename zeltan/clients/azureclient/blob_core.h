// blob_core.h — what the S3, Azure Blob and Google Cloud Storage clients of scripts share: a flat
// set of named objects shown as folders through name prefixes and "/"-ended marker objects,
// listings page by page in the store's order, folder renames, temporary names and remote backups
// as server-side copies followed by deletes, and the eight transfer methods of the shared pipeline
// (objects listed by prefix and mask, each file through the per-file steps).
//
// A client derives from BlobCore and supplies the store's few calls (list a page, read an
// object's properties, delete, copy, read into a sink, write from a reader, and optionally fetch
// into an open local file its own way) and the places where its texts and orders differ (Flavour). Script paths become
// object names with the key forms of listing.h ("." and ".." are not resolved). No method throws: every failure is
// logged under
// "<client>.<method>" and answered with false, an empty or partial list or nullopt. A client
// serves one caller at a time and takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vfsz/vfsz/vfs.h"
#include "zeltan/clients/clients.h"
#include "zeltan/clients/dir_list_item.h"

namespace vorn::azureclient {

using clients::DirListItem;

// One object as a listing page or a properties read gives it (zero size and time when the store
// gives none).
struct BlobItem {
  std::string Name;
  int64_t Size = 0;
  TimePoint Time{};
};
// One listing page: the objects, the prefixes one level down (delimited listings only, each ending
// in "/") and the continuation (empty on the last page).
struct BlobPage {
  std::vector<BlobItem> Blobs;
  std::vector<std::string> Prefixes;
  std::string Next;
};

class BlobCore : public clients::ClientBase {
 public:
  ~BlobCore() override;

  clients::ClientOptionsPtr Options;

  std::vector<DirListItem> ListDir(const std::string& folder, int64_t mode);
  std::vector<DirListItem> ListDirR(const std::string& folder, int64_t mode);
  std::vector<DirListItem> ListFiles(const std::string& folder, const std::string& mask);
  std::vector<DirListItem> ListFilesR(const std::string& folder, const std::string& mask);
  bool MakeDir(const std::string& folder);
  bool RenDir(const std::string& oldPath, const std::string& newPath);
  bool DelDir(const std::string& folder);
  bool DelTree(const std::string& folder);
  std::optional<DirListItem> Stat(const std::string& path);
  bool Rename(const std::string& oldPath, const std::string& newPath);
  bool Delete(const std::string& path);
  bool Download(const std::string& pattern, const std::string& localFolder);
  bool DownloadR(const std::string& pattern, const std::string& localFolder);
  bool DownloadWithPath(const std::string& pattern, const std::string& localFolder, int64_t strip);
  bool DownloadWithPathR(const std::string& pattern, const std::string& localFolder, int64_t strip);
  bool Upload(const std::string& pattern, const std::string& remoteFolder);
  bool UploadR(const std::string& pattern, const std::string& remoteFolder);
  bool UploadWithPath(const std::string& pattern, const std::string& remoteFolder, int64_t strip);
  bool UploadWithPathR(const std::string& pattern, const std::string& remoteFolder, int64_t strip);

  [[nodiscard]] virtual bool Connected() const = 0;

  class store;

 protected:
  // Where the clients differ. The texts open the error lines of the folder and object operations.
  struct Flavour {
    std::string Client;                             // "AzureClient": the function names' prefix
    bool FilesFirst = false;                        // ListDir gives a page's objects before its prefixes
    bool DelimitedDownload = false;                 // a non-recursive download lists one level only
    std::string StatText;                           // the trace line of a failed Stat: "<text><name>: <error>"
    std::string MarkerText = "create dir marker ";  // a failed MakeDir: "<text><prefix>: <error>"
    std::string DeleteText = "Delete ";             // a failed DelDir, DelTree or Delete: "<text><name>: <error>"
    // A failed copy of Rename or RenDir: "<text><from> -> <to>", then ": <error>" when
    // CopyErrorShown, else " failed".
    std::string CopyText = "copy ";
    bool CopyErrorShown = false;
    std::string MovedDeleteText = "delete ";  // a source left after its copy: "<text><name>: <error>"
  };
  BlobCore(clients::LoggerPtr log, Flavour flavour);

  // The store's calls, made only while Connected(). Names are object names.
  [[nodiscard]] virtual Result<BlobPage> listPage(const std::string& prefix, bool delimited,
                                                  const std::string& token) = 0;
  [[nodiscard]] virtual Result<BlobItem> properties(const std::string& name) = 0;
  [[nodiscard]] virtual Error remove(const std::string& name) = 0;
  // copy: a server-side copy of from onto to (replacing it).
  [[nodiscard]] virtual Error copy(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Error readTo(const std::string& name, vfsz::Writer& sink) = 0;
  [[nodiscard]] virtual Error writeFrom(const std::string& name, vfsz::Reader& src) = 0;
  // fetchInto writes the whole object into the open local file fd; by default it is read through
  // readTo, written from where the file stands.
  [[nodiscard]] virtual Error fetchInto(const std::string& name, int fd);
  // remoteLogPrefix: put before object names in the "downloaded"/"uploaded" lines.
  [[nodiscard]] virtual std::string remoteLogPrefix() const = 0;

  // connected: Connected(), else "not connected" logged under the method's name.
  bool connected(const char* method);
  [[nodiscard]] std::string fn(const char* method) const { return f_.Client + "." + method; }

 private:
  // listAll lists prefix page after page, calling page for each; a failed page is logged under fn
  // as "list <prefix>: ..." and gives false.
  template <class F>
  bool listAll(const std::string& fn, const std::string& prefix, bool delimited, F&& page);
  bool internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                        bool keepPath);
  bool internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                      bool keepPath);
  // copyFailed logs a failed copy of Rename or RenDir under fn.
  void copyFailed(const std::string& fn, const std::string& from, const std::string& to, const Error& e);

  Flavour f_;
  std::unique_ptr<store> store_;
};

}  // namespace vorn::azureclient
