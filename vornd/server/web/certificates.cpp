// certificates.cpp — the certificates resource (a record resource whose replace does not load
// first) and the self-signed certificate made from a subject description.
#include "utilz/text.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/whole_loads.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

namespace {

struct selfSignedRequest : cfg::CertificateRequest {
  std::string ID;
  static auto JsonFields() {
    using utilz::Field;
    using B = cfg::CertificateBaseFields;
    using R = cfg::CertificateRequest;
    return utilz::Fields(
        Field("_id", &selfSignedRequest::ID), Field("commonName", &B::CommonName), Field("country", &B::Country),
        Field("organization", &B::Organization), Field("organizationalUnit", &B::OrganizationalUnit),
        Field("locality", &B::Locality), Field("province", &B::Province), Field("emailAddress", &B::EmailAddress),
        Field("bits", &B::Bits), Field("algo", &B::Algo), Field("hosts", &B::Hosts), Field("uriList", &B::URIList),
        Field("validFrom", &R::ValidFrom), Field("validForDays", &R::ValidForDays));
  }
};

}  // namespace

void WebServer::Impl::addCertificateRoutes(int group) {
  recordKind<cfg::Certificate> k;
  k.notFound = "Certificate not found";
  k.loadFailed = "could not load certificate";
  k.deleteLoadFailed = "could not load certificate";
  k.bindFailed = "could not bind request body to certificate struct";
  k.mapBindFailed = "could not bind request body";
  k.patchFailed = "could not apply patch";
  k.saveFailed = "could not save certificate";
  k.deleteFailed = "could not delete certificate";
  k.deleted = "Certificate deleted successfully";
  k.deletedType.clear();
  // A replace stores the body alone under the path's identifier: an unknown one is created.
  k.putLoads = false;
  k.putKeepsPathID = true;
  k.patchLoadsFirst = true;
  k.loadAll = [] { return cfg::CertLoadAll(true); };
  k.loadPage = [](const std::string& after, int64_t limit) { return cfg::CertLoadPage(true, after, limit); };
  k.load = [](const std::string& id) { return cfg::CertLoad(id); };
  k.store = [](cfg::Certificate& cert, bool insert) { return cert.Save(insert); };
  // The model refuses to remove the last usable certificate.
  k.remove = [](const cfg::Certificate& cert) { return cert.Delete(); };
  k.redact = [](cfg::Certificate& cert) { cert.Redact(); };
  k.setID = [](cfg::Certificate& cert, const std::string& id) { cert.ID = id; };

  // The literal route is registered before the record routes so it is never read as an id.
  router.Add(
      "POST", "/api/v1/certificates/selfsigned",
      [](Ctx& c) -> Error {
        selfSignedRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r))
          return wrapError(400, "could not bind request body to certificate request struct", e);
        r.Sanitize();
        if (Error e = r.Validate()) return wrapError(400, "invalid certificate request", e);
        std::string id(utilz::TrimSpace(r.ID));
        if (id.empty()) id = r.CommonName;
        auto cert = r.NewSelfSignedCert();
        if (!cert) return wrapError(500, "could not generate the self-signed certificate", cert.error());
        cert->ID = id;
        if (Error e = cert->Save(true)) return wrapError(500, "could not save the generated certificate", e);
        cert->Redact();
        return c.JSON(201, *cert);
      },
      group);
  addRecordRoutes(router, group, "/api/v1/certificates", k);
}

}  // namespace vorn::web
