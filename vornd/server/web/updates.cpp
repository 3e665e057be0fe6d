// updates.cpp — the update resources: status, check, apply and cancel, over the node's update
// manager. The handlers only translate between JSON and the manager's operations.
#include "utilz/text.h"
#include "vornd/server/web/internal.h"
#include "vornd/shared/build_info.h"

namespace vorn::web {

namespace {

// Body of a check. baseUrl stays empty when the body is empty or lacks the key, and the handler
// passes that empty text on to the manager as it is.
struct updateCheckRequest {
  std::string baseUrl;
  // The text is the JSON key and the member pointer says which member it is bound to, so a member
  // can be renamed freely while a changed key breaks the clients.
  static auto JsonFields() { return utilz::Fields(utilz::Field("baseUrl", &updateCheckRequest::baseUrl)); }
};

struct updateCheckResponse {
  // available holds a version text, not a yes or no: the handler fills it with the version of the
  // release that the check returned.
  std::string available, goos, goarch;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("available", &updateCheckResponse::available), Field("goos", &updateCheckResponse::goos),
                         Field("goarch", &updateCheckResponse::goarch));
  }
};

// Body of an apply. With an empty body both texts stay empty and whenIdle stays false, so the
// request takes the immediate path.
struct updateApplyRequest {
  std::string baseUrl, version;
  bool whenIdle = false;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("baseUrl", &updateApplyRequest::baseUrl), Field("version", &updateApplyRequest::version),
                         Field("whenIdle", &updateApplyRequest::whenIdle));
  }
};

struct updateApplyResponse {
  std::string toVersion;
  bool pending = false;
  // Stays 0 when the update is only staged; OmitEmpty then leaves the key out, so a client must
  // expect an answer without "pid".
  int64_t pid = 0;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("toVersion", &updateApplyResponse::toVersion),
                         Field("pending", &updateApplyResponse::pending),
                         Field("pid", &updateApplyResponse::pid, utilz::OmitEmpty));
  }
};

struct updateCancelResponse {
  bool canceled = false;
  static auto JsonFields() { return utilz::Fields(utilz::Field("canceled", &updateCancelResponse::canceled)); }
};

// The answer to a status request, put together from the build's constants, the stored update
// state, the health record and the manager's live values. Keys marked OmitEmpty are missing when
// there is nothing to tell; the others are present in every answer, even with an empty value.
struct updateStatusView {
  std::string version, build, os, arch;
  bool release = false, container = false;
  std::string phase, fromVersion, toVersion, error;
  TimePoint updatedOn{};
  std::optional<upgrade::Action> lastAction;
  std::optional<upgrade::Check> lastCheck;
  std::optional<upgrade::Health> health;
  std::string availableVersion;
  std::string baseUrl;
  std::optional<upgrade::PendingUpdate> pending;
  upgrade::Activity activity;
  cfg::UpdatePolicy policy;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using V = updateStatusView;
    return utilz::Fields(Field("version", &V::version), Field("build", &V::build), Field("os", &V::os),
                         Field("arch", &V::arch), Field("release", &V::release), Field("container", &V::container),
                         Field("phase", &V::phase), Field("fromVersion", &V::fromVersion, OmitEmpty),
                         Field("toVersion", &V::toVersion, OmitEmpty), Field("error", &V::error, OmitEmpty),
                         Field("updatedOn", &V::updatedOn, OmitEmpty), Field("lastAction", &V::lastAction, OmitEmpty),
                         Field("lastCheck", &V::lastCheck, OmitEmpty), Field("health", &V::health, OmitEmpty),
                         Field("availableVersion", &V::availableVersion, OmitEmpty), Field("baseUrl", &V::baseUrl),
                         Field("pending", &V::pending, OmitEmpty), Field("activity", &V::activity),
                         Field("policy", &V::policy));
  }
};

// Marks an entry with the service and handler name. The named parameter is an lvalue inside the
// function, so it takes std::move to hand the entry back and let the caller go on chaining up to
// Write().
loglib::LogEntry ul(loglib::LogEntry&& e, std::string_view fn) {
  e.Svc("vornd-update").Fn(fn);
  return std::move(e);
}

// readBody decodes a JSON body; an empty body is an empty request.
template <class T>
bool readBody(const Ctx& c, T& out) {
  // A blank body leaves out untouched, so the request keeps its member defaults.
  if (utilz::TrimSpace(c.req.body).empty()) return true;
  // DecodeJSON gives back an error that tests true on failure, hence the negation: true from
  // readBody means the request can be used.
  return !utilz::DecodeJSON(c.req.body, out);
}

}  // namespace

// The handlers make no access check of their own. They rely on the group: makeRouter passes the
// "/api/v1" one, whose layers check the set-up state, the allow list and the token first.
void WebServer::Impl::addUpdateRoutes(int group) {
  auto node = this->node;
  auto log = this->log;
  // The manager is asked for at each request rather than once at registration. A missing node and
  // a node without a manager both end as null, which each handler answers with 501.
  auto control = [node]() { return node ? node->Updates() : nullptr; };
  auto unavailable = [] { return newHTTPError(501, "this resource is not available in this build yet"); };

  router.Add(
      "GET", "/api/v1/update/status",
      [control, unavailable](Ctx& c) -> Error {
        auto u = control();
        if (!u) return unavailable();
        const std::string folder = u->updateDataDir();
        // Phase, versions, error, last action, last check and pending update all come from this
        // one load, so they belong together; health, activity and policy are read separately
        // afterwards and may be slightly newer.
        const upgrade::State st = upgrade::LoadState(folder);
        updateStatusView v;
        v.version = std::string(shared::Version);
        v.build = std::string(shared::Build);
        v.os = "windows";
        v.arch = "amd64";
        v.release = shared::IsReleaseVersion(v.version);
        v.container = u->inContainer();
        v.phase = st.phase;
        v.fromVersion = st.fromVersion;
        v.toVersion = st.toVersion;
        v.error = st.error;
        v.updatedOn = st.updatedOn;
        v.lastAction = st.lastAction;
        v.lastCheck = st.lastCheck;
        v.health = upgrade::ReadHealth(folder);
        // Another build than a release leaves this empty, and the key is then left out of the
        // answer.
        if (v.release) v.availableVersion = upgrade::AvailableFor(&st, v.version);
        v.baseUrl = u->resolveUpdateBase("");
        v.pending = st.pending;
        v.activity = u->activitySnapshot();
        v.policy = u->effectivePolicy();
        return c.JSON(200, v);
      },
      group);

  router.Add(
      "POST", "/api/v1/update/check",
      [control, unavailable](Ctx& c) -> Error {
        auto u = control();
        if (!u) return unavailable();
        updateCheckRequest req;
        if (!readBody(c, req)) return newHTTPError(400, "could not read the check request");
        auto rel = u->CheckUpdate(std::string(utilz::TrimSpace(req.baseUrl)), "admin");
        // 502 rather than 500, because the failure is reported as one of the release channel
        // behind the node; the cause goes along as details.
        if (!rel) return wrapErrorWithDetails(502, "the release channel could not be read", rel.error());
        return c.JSON(200, updateCheckResponse{rel->version, rel->goos, rel->goarch});
      },
      group);

  router.Add(
      "POST", "/api/v1/update/apply",
      [control, unavailable, log](Ctx& c) -> Error {
        auto u = control();
        if (!u) return unavailable();
        updateApplyRequest req;
        if (!readBody(c, req)) return newHTTPError(400, "could not read the apply request");
        const interfaces::UpdateApply a{req.baseUrl, req.version, "admin", false};
        // Shared by both ways of applying, so that they refuse alike: a node in a container gets
        // 409 with the error's own text, any other failure 502 with the cause as details.
        auto refused = [](const Error& err) {
          if (Is(err, interfaces::ErrInContainer)) return newHTTPError(409, err.Message());
          return wrapErrorWithDetails(502, "the update could not be staged", err);
        };
        if (req.whenIdle) {
          auto v = u->ApplyUpdateWhenIdle(a);
          if (!v) return refused(v.error());
          ul(log->Inf(), "postUpdateApply")
              .User(adminOf(c))
              .Str("version", *v)
              .Comment("update staged by an administrator; it applies at the next idle moment")
              .Write();
          // 202 because the update is still to come. The values follow the member order toVersion,
          // pending, pid: pending is true and the 0 drops "pid" from the answer.
          return c.JSON(202, updateApplyResponse{*v, true, 0});
        }
        // The result is a pair with the process id first and the version second, the reverse of
        // their order in the answer below.
        auto r = u->ApplyUpdate(a);
        if (!r) return refused(r.error());
        ul(log->Inf(), "postUpdateApply")
            .User(adminOf(c))
            .Str("version", r->second)
            .Num("pid", r->first)
            .Comment("update apply launched by an administrator")
            .Write();
        return c.JSON(202, updateApplyResponse{r->second, false, r->first});
      },
      group);

  router.Add(
      "POST", "/api/v1/update/cancel",
      [control, unavailable, log](Ctx& c) -> Error {
        auto u = control();
        if (!u) return unavailable();
        // False is no failure: the answer is still 200, with "canceled" false, and only a real
        // cancellation is logged.
        const bool canceled = u->CancelPendingUpdate();
        if (canceled)
          ul(log->Inf(), "postUpdateCancel")
              .User(adminOf(c))
              .Comment("pending update canceled by an administrator")
              .Write();
        return c.JSON(200, updateCancelResponse{canceled});
      },
      group);
}

}  // namespace vorn::web
