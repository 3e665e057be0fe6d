// client_objs.h — the remote clients as script objects: each storage client (SFTP, FTP/FTPS, S3,
// Azure Blob, Google Cloud Storage) and each message-broker client (AMQP 0-9-1, AMQP 1.0) made the
// way a script's `new` makes it, and shown to the script with its fields and methods under their
// own names.
//
// A storage client gets its own new ClientOptions with the defaults of NewClientOptions, shown as
// the live record `Options`: a script that sets `c.Options.DownloadPolicy` changes that client's
// transfers and no other's. Assigning another client's `Options` to it shares that record, as a
// reference does; any other value assigned to `Options` is ignored, so a client always holds one.
//
// Arguments reach the clients through the binding's conversions (a missing text reads as
// "undefined", an integer that is not a number as 0); the clients answer every failure with false,
// an empty list or null and an error line through their Logger, so nothing is thrown to the script.
// `SetMeta` called by a script cannot name a logger of its own: it puts back the one the object
// was made with, the run's.
//
// Objects are used on the run's task only. The broker clients' watching tasks only touch the
// client's message list and its Logger.
#pragma once

#include <memory>

#include "zeltan/binding.h"
#include "zeltan/clients/clients.h"

namespace vorn::azureclient {
class AzureClient;
}
namespace vorn::gcsclient {
class GCSClient;
}

namespace vorn::jsapi::clientobjs {

// NewClientOptions: a fresh options record with the values every storage client starts with
// (policies NeverOverwrite, both time adjustments on, three versions kept each side, OTFE off with
// AES-256-GCM, a 30 s connection time-out, everything else off or empty).
[[nodiscard]] clients::ClientOptionsPtr NewClientOptions();

// ClientObject is the script object of one client.
class ClientObject : public zeltan::Record {
 public:
  // CloseLeftOpen ends what the script left open when its run is over: a storage client's
  // connection, a broker client's connection with its watching tasks. Nothing happens for a client
  // that is not connected.
  virtual void CloseLeftOpen() = 0;
  // SetContext bounds every later call of the client by ctx: the run's context, so that a peer
  // that does not answer holds the script no longer than its time-out.
  virtual void SetContext(Context ctx) = 0;
};
using ClientObjectPtr = std::shared_ptr<ClientObject>;

// The constructors' bodies, one per client: a client with every field empty, its own options
// (storage clients) and log as its logger.
[[nodiscard]] ClientObjectPtr NewSftpClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewFtpsClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewS3ClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewAzureClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewGCSClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewAmqp091ClientObject(const clients::LoggerPtr& log);
[[nodiscard]] ClientObjectPtr NewAmqp10ClientObject(const clients::LoggerPtr& log);

// AzureClientOf and GCSClientOf: the client behind a script object made by NewAzureClientObject or
// NewGCSClientObject, else nullptr. Hosts and tests reach through them what no script field carries
// (a test peer's CA bundle, the address of a storage service other than the public one).
[[nodiscard]] azureclient::AzureClient* AzureClientOf(const std::shared_ptr<zeltan::Record>& obj);
[[nodiscard]] gcsclient::GCSClient* GCSClientOf(const std::shared_ptr<zeltan::Record>& obj);

}  // namespace vorn::jsapi::clientobjs
