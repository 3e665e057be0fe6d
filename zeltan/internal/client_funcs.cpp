// client_funcs.cpp — the remote client objects (step 11 of the install order): the constants that
// scripts pass to the clients, the seven constructors, and the run's engineLogger through which
// every client made in the run writes its lines into the run's log.
#include "zeltan/clients/ftpsclient/ftps_client.h"
#include "zeltan/internal/run_config.h"
#include "zeltan/jsapi/clientobjs/client_objs.h"

namespace vorn::zeltan::internal {
namespace {

// engineLogger forwards a client's lines to the run's logging functions: subsystem "scripting",
// the client's function name, the run's "scriptId" and "scriptName", the message as comment. It
// holds only a copy of the run's log, never the runtime, so a broker's watching task may log from
// its own thread, and after the run has ended.
class engineLogger final : public clients::Logger {
 public:
  explicit engineLogger(jsapi::RunLog log) : log_(std::move(log)) {}
  void Debug(std::string_view fn, std::string_view msg) override { log_.logDebug(fn, msg); }
  void Error(std::string_view fn, std::string_view msg) override { log_.logError(fn, msg); }
  void Info(std::string_view fn, std::string_view msg) override { log_.logInfo(fn, msg); }
  void Trace(std::string_view fn, std::string_view msg) override { log_.logTrace(fn, msg); }

 private:
  const jsapi::RunLog log_;
};

}  // namespace

void initRemoteClientObjs(jsEngine& e, Runtime& rt) {
  auto log = std::make_shared<engineLogger>(e.log);

  rt.Set("NeverOverwrite", clients::NeverOverwrite);
  rt.Set("AlwaysOverwrite", clients::AlwaysOverwrite);
  rt.Set("OverwriteIfDiffSize", clients::OverwriteIfDiffSize);
  rt.Set("OverwriteIfNewer", clients::OverwriteIfNewer);
  rt.Set("OTFEAlgoAES256GCM", clients::OTFEAlgoAES256GCM);
  rt.Set("OTFEAlgoOpenPGP", clients::OTFEAlgoOpenPGP);
  rt.Set("TLS_MODE_NONE", ftpsclient::TLS_MODE_NONE);
  rt.Set("TLS_MODE_EXPLICIT", ftpsclient::TLS_MODE_EXPLICIT);
  rt.Set("TLS_MODE_IMPLICIT", ftpsclient::TLS_MODE_IMPLICIT);
  rt.Set("FTP_MODE_I", ftpsclient::FTP_MODE_I);
  rt.Set("FTP_MODE_A", ftpsclient::FTP_MODE_A);
  rt.Set("LIST_ALL", clients::LIST_ALL);
  rt.Set("LIST_FILES", clients::LIST_FILES);
  rt.Set("LIST_DIRS", clients::LIST_DIRS);

  // Each constructor ignores its arguments. What a client holds open when the run is over (a
  // connection, a broker's watching tasks) is closed then, so nothing of the run outlives it.
  auto ctor = [&e, &rt, log](std::string_view name,
                             jsapi::clientobjs::ClientObjectPtr (*make)(const clients::LoggerPtr&)) {
    rt.SetConstructor(name, [&e, log, make](Args&) -> std::shared_ptr<Record> {
      jsapi::clientobjs::ClientObjectPtr obj = make(log);
      obj->SetContext(e.runCtx);
      std::weak_ptr<jsapi::clientobjs::ClientObject> weak = obj;
      e.atRunEnd.push_back([weak] {
        if (auto o = weak.lock()) o->CloseLeftOpen();
      });
      return obj;
    });
  };
  ctor("SftpClient", jsapi::clientobjs::NewSftpClientObject);
  ctor("FtpsClient", jsapi::clientobjs::NewFtpsClientObject);
  ctor("S3Client", jsapi::clientobjs::NewS3ClientObject);
  ctor("AzureClient", jsapi::clientobjs::NewAzureClientObject);
  ctor("GCSClient", jsapi::clientobjs::NewGCSClientObject);
  ctor("AmqpClient091", jsapi::clientobjs::NewAmqp091ClientObject);
  ctor("AmqpClient10", jsapi::clientobjs::NewAmqp10ClientObject);
}

}  // namespace vorn::zeltan::internal
