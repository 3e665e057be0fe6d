// client_objs.cpp — the script objects of the remote clients: their fields as live properties of
// the client, their methods with the binding's argument conversions, and the shared options record.
#include "zeltan/jsapi/clientobjs/client_objs.h"

#include <optional>
#include <string>
#include <utility>

#include "zeltan/clients/amqpclient/amqp_client.h"
#include "zeltan/clients/azureclient/azure_client.h"
#include "zeltan/clients/ftpsclient/ftps_client.h"
#include "zeltan/clients/gcsclient/gcs_client.h"
#include "zeltan/clients/s3client/s3_client.h"
#include "zeltan/clients/sftpclient/sftp_client.h"
#include "zeltan/internal/script_values.h"

namespace vorn::jsapi::clientobjs {
namespace {

using zeltan::Args;
using zeltan::List;
using zeltan::Map;
using zeltan::Null;
using zeltan::Record;
using zeltan::RecordSpec;
using zeltan::Undefined;
using zeltan::Value;
using zeltan::internal::ItemListValue;
using zeltan::internal::ItemValue;

// The Options record of a storage client: each field of the shared ClientOptions, read and
// written in place.
class optionsRecord final : public Record {
 public:
  // The record shares ownership of the options, so a script that keeps it can go on reading and
  // writing them after the client has been given others.
  explicit optionsRecord(clients::ClientOptionsPtr o) : o_(std::move(o)) {}
  [[nodiscard]] const clients::ClientOptionsPtr& options() const noexcept { return o_; }

  // The addresses bound here lie inside *o_. They hold because o_ keeps the options alive and is
  // not reassigned after construction; other options get another record instead.
  void Describe(RecordSpec& s) override {
    clients::ClientOptions& o = *o_;
    s.Bool("StopOnTransferError", &o.StopOnTransferError);
    s.Int("DownloadPolicy", &o.DownloadPolicy);
    s.Int("UploadPolicy", &o.UploadPolicy);
    s.Text("OnDownloadGrantTo", &o.OnDownloadGrantTo);
    s.Bool("AdjustTimeOnDownload", &o.AdjustTimeOnDownload);
    s.Bool("AdjustTimeOnUpload", &o.AdjustTimeOnUpload);
    s.Bool("DownloadWithTempName", &o.DownloadWithTempName);
    s.Bool("UploadWithTempName", &o.UploadWithTempName);
    s.Bool("DeleteSourceAfterDownload", &o.DeleteSourceAfterDownload);
    s.Bool("DeleteSourceAfterUpload", &o.DeleteSourceAfterUpload);
    s.Bool("VersionedDownload", &o.VersionedDownload);
    s.Bool("VersionedUpload", &o.VersionedUpload);
    s.Int("VersionsToKeepLocal", &o.VersionsToKeepLocal);
    s.Int("VersionsToKeepRemote", &o.VersionsToKeepRemote);
    s.Bool("OTFE", &o.OTFE);
    s.Int("OTFEAlgorithm", &o.OTFEAlgorithm);
    s.Text("OTFEKey", &o.OTFEKey);
    s.Int("ConnectTimeoutSeconds", &o.ConnectTimeoutSeconds);
  }

 private:
  clients::ClientOptionsPtr o_;
};

// payloadArg: the optional payload of Configure; missing, undefined and null give none.
std::optional<std::string> payloadArg(Args& a, size_t i) {
  // This test has to come before Text, which would turn a missing payload into the text
  // "undefined".
  if (a.IsNullish(i)) return std::nullopt;
  return a.Text(i);
}

// What the five storage clients share: the Options field and the methods of the storage surface.
template <class C>
class storageObject : public ClientObject {
 public:
  // c_ is declared before log_ and so is initialised first, while log still holds the logger. With
  // the declarations swapped, the move into log_ would come first and the client would be made
  // with an emptied pointer.
  storageObject(clients::LoggerPtr log) : c_(std::make_shared<C>(log)), log_(std::move(log)) {
    c_->Options = NewClientOptions();
  }

  // The client itself is asked whether it is connected, so a script's own Close needs no
  // bookkeeping here. The result of Close is dropped because the run is over and no script is left
  // to read it.
  void CloseLeftOpen() override {
    if (c_->Connected()) (void)c_->Close();
  }
  void SetContext(Context ctx) override { c_->SetContext(std::move(ctx)); }
  // The pointer does not own the client: it is valid only while this script object lives.
  [[nodiscard]] C* client() const noexcept { return c_.get(); }

 protected:
  // options puts the Options field in its place among the client's own fields.
  void options(RecordSpec& s) {
    // Options is a record and not a plain field, so it goes through a getter and a setter. Reading
    // asks optionsValue, which follows whatever options the client holds at that moment.
    s.Custom(
        "Options", [this]() -> Value { return optionsValue(); },
        [this](Args& a) {
          // The cast gives null for anything but an optionsRecord, and the old options then stay.
          // As such a record is built around a client's own options, an assignment does not leave
          // the client without any.
          if (auto r = std::dynamic_pointer_cast<optionsRecord>(a.RecordOf(0))) {
            c_->Options = r->options();
            // Keeping the assigned record as well makes the next read return that same record and
            // not a second wrapper around the same options.
            rec_ = r;
          }
        });
  }

  // The lambdas hold the raw pointer c, which stays valid because c_ is not reassigned and lives
  // as long as this object. Where a method takes several arguments, the earlier ones are read into
  // locals first: C++ leaves the order in which call arguments are evaluated open, and the locals
  // fix it from left to right.
  void methods(RecordSpec& s) {
    C* c = c_.get();
    s.Method("Configure", [this, c](Args& a) -> Value {
      std::string url = a.Text(0);
      c->Configure(url, payloadArg(a, 1));
      // Returning the script object itself lets a script chain calls, as in
      // `c.Configure(url).Connect()`. It needs the object to be owned by a shared_ptr, which the
      // New...ClientObject functions see to.
      return shared_from_this();
    });
    s.Method("Connect", [c](Args&) -> Value { return c->Connect(); });
    s.Method("Close", [c](Args&) -> Value { return c->Close(); });
    s.Method("ListDir", [c](Args& a) -> Value {
      std::string p = a.Text(0);
      // The second argument is an integer here and arrives as 0 when left out.
      return ItemListValue(c->ListDir(p, a.Int(1)));
    });
    s.Method("ListDirR", [c](Args& a) -> Value {
      std::string p = a.Text(0);
      return ItemListValue(c->ListDirR(p, a.Int(1)));
    });
    s.Method("ListFiles", [c](Args& a) -> Value {
      std::string p = a.Text(0);
      // Unlike in ListDir the second argument is a text, so leaving it out passes "undefined" and
      // not an empty text.
      return ItemListValue(c->ListFiles(p, a.Text(1)));
    });
    s.Method("ListFilesR", [c](Args& a) -> Value {
      std::string p = a.Text(0);
      return ItemListValue(c->ListFilesR(p, a.Text(1)));
    });
    s.Method("Stat", [c](Args& a) -> Value {
      // An empty result becomes null in the script, which differs from the undefined that SetMeta
      // returns.
      auto it = c->Stat(a.Text(0));
      return it ? ItemValue(*it) : Value(Null{});
    });
    // The helpers one, two and strip each register a method by the shape of its arguments. They
    // use s by reference only while methods runs; the inner lambda copies c and fn, so it can be
    // called long after the helper is gone.
    auto one = [&s, c](const char* name, bool (C::*fn)(const std::string&)) {
      s.Method(name, [c, fn](Args& a) -> Value { return (c->*fn)(a.Text(0)); });
    };
    auto two = [&s, c](const char* name, bool (C::*fn)(const std::string&, const std::string&)) {
      s.Method(name, [c, fn](Args& a) -> Value {
        std::string x = a.Text(0);
        return (c->*fn)(x, a.Text(1));
      });
    };
    // Two texts and an integer, where a missing integer reaches the client as 0.
    auto strip = [&s, c](const char* name, bool (C::*fn)(const std::string&, const std::string&, int64_t)) {
      s.Method(name, [c, fn](Args& a) -> Value {
        std::string x = a.Text(0);
        std::string y = a.Text(1);
        return (c->*fn)(x, y, a.Int(2));
      });
    };
    // Each pointer must match its helper's signature, so a storage client that lacks one of these
    // methods, or declares it with other types, fails to compile here.
    one("MakeDir", &C::MakeDir);
    two("RenDir", &C::RenDir);
    one("DelDir", &C::DelDir);
    one("DelTree", &C::DelTree);
    two("Rename", &C::Rename);
    one("Delete", &C::Delete);
    two("Download", &C::Download);
    two("DownloadR", &C::DownloadR);
    strip("DownloadWithPath", &C::DownloadWithPath);
    strip("DownloadWithPathR", &C::DownloadWithPathR);
    two("Upload", &C::Upload);
    two("UploadR", &C::UploadR);
    strip("UploadWithPath", &C::UploadWithPath);
    strip("UploadWithPathR", &C::UploadWithPathR);
    s.Method("SetMeta", [this](Args&) -> Value {
      c_->SetMeta(log_);
      return Undefined{};
    });
  }

  std::shared_ptr<C> c_;
  clients::LoggerPtr log_;  // the logger the object was made with

 private:
  // optionsValue: the record of the client's current options, the same one while they stay.
  Value optionsValue() {
    // The comparison is between pointers: the record is rebuilt only when the client holds a
    // different options object, for example one set by a host through client(). Two reads in a row
    // give the same record.
    if (!rec_ || rec_->options() != c_->Options) rec_ = std::make_shared<optionsRecord>(c_->Options);
    return std::static_pointer_cast<Record>(rec_);
  }

  // Null until the script first reads or assigns Options.
  std::shared_ptr<optionsRecord> rec_;
};

class sftpObject final : public storageObject<sftpclient::SftpClient> {
 public:
  using storageObject::storageObject;
  // The order of the calls is the order of the fields, which is why options(s) stands between
  // InsecureSkipVerify and PrivateKeyPEM and not at the end.
  void Describe(RecordSpec& s) override {
    auto& c = *c_;
    s.Text("Host", &c.Host);
    s.Text("User", &c.User);
    s.Text("Pass", &c.Pass);
    s.Text("KeyFile", &c.KeyFile);
    s.Text("KeyFilePass", &c.KeyFilePass);
    s.Text("HostID", &c.HostID);
    s.Text("HostKeyMD5", &c.HostKeyMD5);
    s.Text("HostKeySHA1", &c.HostKeySHA1);
    s.Text("HostKeySHA256", &c.HostKeySHA256);
    s.Bool("InsecureSkipVerify", &c.InsecureSkipVerify);
    options(s);
    s.Text("PrivateKeyPEM", &c.PrivateKeyPEM);
    methods(s);
  }
};

class ftpsObject final : public storageObject<ftpsclient::FtpsClient> {
 public:
  using storageObject::storageObject;
  void Describe(RecordSpec& s) override {
    auto& c = *c_;
    s.Text("Host", &c.Host);
    s.Text("User", &c.User);
    s.Text("Pass", &c.Pass);
    s.Int("TLSMode", &c.TLSMode);
    s.Bool("InsecureSkipVerify", &c.InsecureSkipVerify);
    options(s);
    methods(s);
    // The one method added to the shared storage set by any of these objects. It takes a text,
    // while the TLSMode field is an integer.
    s.Method("SetMode", [this](Args& a) -> Value { return c_->SetMode(a.Text(0)); });
  }
};

class s3Object final : public storageObject<s3client::S3Client> {
 public:
  using storageObject::storageObject;
  void Describe(RecordSpec& s) override {
    auto& c = *c_;
    s.Text("Region", &c.Region);
    s.Text("AccessKey", &c.AccessKey);
    s.Text("SecretKey", &c.SecretKey);
    s.Text("Bucket", &c.Bucket);
    s.Text("Endpoint", &c.Endpoint);
    s.Bool("UsePathStyle", &c.UsePathStyle);
    s.Text("EncryptionPass", &c.EncryptionPass);
    options(s);
    methods(s);
  }
};

// The type also serves as a mark: AzureClientOf recognises its objects by a cast to this class, so
// it must stay distinct from the other storage objects.
class azureObject final : public storageObject<azureclient::AzureClient> {
 public:
  using storageObject::storageObject;
  void Describe(RecordSpec& s) override {
    auto& c = *c_;
    s.Text("AccountName", &c.AccountName);
    s.Text("AccountKey", &c.AccountKey);
    s.Text("Container", &c.Container);
    s.Text("ContainerPath", &c.ContainerPath);
    s.Text("ServiceURL", &c.ServiceURL);
    s.Text("SASToken", &c.SASToken);
    s.Text("EncryptionPass", &c.EncryptionPass);
    options(s);
    methods(s);
  }
};

class gcsObject final : public storageObject<gcsclient::GCSClient> {
 public:
  using storageObject::storageObject;
  void Describe(RecordSpec& s) override {
    auto& c = *c_;
    s.Text("Bucket", &c.Bucket);
    s.Text("BucketPath", &c.BucketPath);
    s.Text("ProjectID", &c.ProjectID);
    s.Text("CredentialsFile", &c.CredentialsFile);
    s.Text("EncryptionPass", &c.EncryptionPass);
    options(s);
    methods(s);
  }
};

// clientOf: the client behind a script object of type Obj, else nullptr.
template <class Obj>
auto clientOf(const std::shared_ptr<Record>& obj) -> decltype(std::declval<Obj&>().client()) {
  // A null obj and an object of another type both give nullptr. The caller must keep obj alive
  // while it uses the returned pointer.
  auto o = std::dynamic_pointer_cast<Obj>(obj);
  return o ? o->client() : nullptr;
}

// A broker client: URL, User and Pass, and the broker methods. open_ is set by a Connect that
// succeeded and cleared by Close, so the end of the run closes only what the script left open.
template <class C>
class brokerObject final : public ClientObject {
 public:
  explicit brokerObject(clients::LoggerPtr log) : c_(std::make_shared<C>(log)), log_(std::move(log)) {}

  void CloseLeftOpen() override {
    if (!open_) return;
    // Cleared before Close, so a second call finds nothing to do.
    open_ = false;
    (void)c_->Close();
  }
  void SetContext(Context ctx) override { c_->SetContext(std::move(ctx)); }

  void Describe(RecordSpec& s) override {
    s.Text("URL", &c_->URL);
    s.Text("User", &c_->User);
    s.Text("Pass", &c_->Pass);
    s.Method("Connect", [this](Args&) -> Value {
      bool ok = c_->Connect();
      // The old flag is kept when a further Connect fails: with open_ true and ok false it stays
      // true, and the first connection is still closed at the end of the run.
      open_ = open_ || ok;
      return ok;
    });
    s.Method("Close", [this](Args&) -> Value {
      // Cleared whatever Close returns, so a Close that reports false is not repeated by
      // CloseLeftOpen.
      open_ = false;
      return c_->Close();
    });
    s.Method("MonitorQueue", [this](Args& a) -> Value {
      c_->MonitorQueue(a.Text(0));
      return Undefined{};
    });
    s.Method("GetMessages", [this](Args&) -> Value {
      // Each message becomes a map with three keys. When there are none the script gets an empty
      // list, not null, and can loop over it without a test.
      List out;
      for (auto& m : c_->GetMessages())
        out.emplace_back(
            Map{{"ReceivedAt", m.ReceivedAt}, {"Queue", std::move(m.Queue)}, {"Message", std::move(m.Message)}});
      return out;
    });
    s.Method("PostMessage", [this](Args& a) -> Value {
      std::string q = a.Text(0);
      return c_->PostMessage(q, a.Text(1));
    });
    s.Method("SetMeta", [this](Args&) -> Value {
      c_->SetMeta(log_);
      return Undefined{};
    });
  }

 private:
  std::shared_ptr<C> c_;
  clients::LoggerPtr log_;
  bool open_ = false;
};

}  // namespace

// ClientOptions' own defaults are the values a constructor gives.
clients::ClientOptionsPtr NewClientOptions() { return std::make_shared<clients::ClientOptions>(); }

ClientObjectPtr NewSftpClientObject(const clients::LoggerPtr& log) { return std::make_shared<sftpObject>(log); }
ClientObjectPtr NewFtpsClientObject(const clients::LoggerPtr& log) { return std::make_shared<ftpsObject>(log); }
ClientObjectPtr NewS3ClientObject(const clients::LoggerPtr& log) { return std::make_shared<s3Object>(log); }
ClientObjectPtr NewAzureClientObject(const clients::LoggerPtr& log) { return std::make_shared<azureObject>(log); }
ClientObjectPtr NewGCSClientObject(const clients::LoggerPtr& log) { return std::make_shared<gcsObject>(log); }
// Both broker objects come from one template, so Client091 and Client10 must offer the same fields
// and methods that brokerObject uses.
ClientObjectPtr NewAmqp091ClientObject(const clients::LoggerPtr& log) {
  return std::make_shared<brokerObject<amqpclient::Client091>>(log);
}
ClientObjectPtr NewAmqp10ClientObject(const clients::LoggerPtr& log) {
  return std::make_shared<brokerObject<amqpclient::Client10>>(log);
}

azureclient::AzureClient* AzureClientOf(const std::shared_ptr<Record>& obj) { return clientOf<azureObject>(obj); }
gcsclient::GCSClient* GCSClientOf(const std::shared_ptr<Record>& obj) { return clientOf<gcsObject>(obj); }

}  // namespace vorn::jsapi::clientobjs
