// web_control.cpp — forwarding from the web server's controller view into the controller.
#include "vornd/server/web_control.h"

#include "vornd/server/vfs_builder.h"

namespace vorn::node {

namespace {

// Adapts the controller to the REST handlers' interface and adds no state of its own: arguments
// and errors pass through unchanged, and only the health and dashboard answers are converted on
// the way.
class webConnControl final : public interfaces::ConnControl {
 public:
  explicit webConnControl(connControllerPtr c) : c_(std::move(c)) {}
  Error ReconcileVFS(const std::string& id) override { return c_->ReconcileVFS(id); }
  Error ReconcileRemoteEndpoint(const std::string& id) override { return c_->ReconcileRemoteEndpoint(id); }
  void RemoveVFS(const std::string& id) override { c_->RemoveVFS(id); }
  void RemoveRemoteEndpoint(const std::string& id) override { c_->RemoveRemoteEndpoint(id); }
  Error ReprobeVFS(const Context& ctx, const std::string& id) override { return c_->ReprobeVFS(ctx, id); }
  void KickHealthReport() override { c_->KickHealthReport(); }
  // Lets a handler recognise ErrSuperseded without depending on the controller's own error values.
  bool IsSuperseded(const Error& err) const override { return Is(err, ErrSuperseded); }
  std::optional<interfaces::BackendHealthView> BackendHealthOf(const std::string& id) override {
    auto [h, found] = c_->BackendHealthOf(id);
    if (!found) return std::nullopt;
    // Filled by position, so the order here must follow the field order of BackendHealthView.
    return interfaces::BackendHealthView{h.VfsID, h.Failed, h.State, h.Last, h.Since, h.Attempts, h.NextRetryAt};
  }
  std::string DashboardJSON() override { return EncodeDashboardConns(c_->GetForDashboard()); }
  std::string IdentityError() override { return c_->IdentityError(); }
  int64_t BackendFailedCount() override { return c_->BackendFailedCount(); }

 private:
  // Shared ownership keeps the controller alive as long as this view. The methods dereference it
  // without a null check.
  connControllerPtr c_;
};

}  // namespace

std::shared_ptr<interfaces::ConnControl> NewWebConnControl(connControllerPtr c) {
  return std::make_shared<webConnControl>(std::move(c));
}

vfsprobe::BuilderPtr NewProbeBuilder(const connControllerPtr& c) {
  // The do-nothing callback stays in place when c is null, so the builder gets something it can
  // call either way.
  vfsz::LogCB logFn = [](vfsz::Severity, std::string_view, std::string_view, std::string_view, const Error&, TimePoint,
                         int64_t, int64_t, const vfsz::LogKVs&) {};
  if (c) {
    // A weak reference, so that the builder and copies of its callback do not prolong the
    // controller's life.
    std::weak_ptr<connController> weak = c;
    logFn = [weak](vfsz::Severity sev, std::string_view svc, std::string_view fn, std::string_view tag,
                   const Error& err, TimePoint start, int64_t recv, int64_t sent, const vfsz::LogKVs& kvs) {
      // The lock holds the controller for the length of this one call; once the controller is
      // gone, the line is dropped.
      if (auto ctl = weak.lock()) ctl->logFunc(sev, svc, fn, tag, err, start, recv, sent, kvs);
    };
  }
  return std::make_shared<vfsBuilder>(std::move(logFn));
}

}  // namespace vorn::node
