// records.h — the record-resource template: list, read, create, replace, patch and delete of one
// stored record kind, with the steps, statuses and messages every record resource shares and
// hooks where the kinds differ (how a record is loaded, decoded, stored, redacted, what follows a
// save or a delete and what the save answers). Only this folder's .cpp files include it.
//
// The steps ("failed" is the status the error's code maps to, httpStatusFor: 500 for a failure
// without a code, 400 for a refused record, 409 for an identifier in use, 503 for a store that
// cannot be reached, 507 for a full disk, ...):
//   list    load all (bare JSON string of the error text on failure, or an envelope message;
//           failed)
//   read    load by path id: not found 404 (bare string or envelope), else failed; redact; 200
//   create  decode into an empty record (400), store with insert (400 with each field when the
//           model's checks refuse the record, 409 for an identifier in use, else failed),
//           after-save, answer 201
//   replace load (404/failed) and decode over it, or decode into an empty record with the path
//           id; store with insert-or-replace (as create), after-save, answer 200
//   patch   key map (400) and load (404/failed) in the kind's order, merge (400), store (as
//           create), after-save, answer 200
//   delete  load (404/failed), the kind's check, delete (failed), after-delete, the message answer
// Create, replace and patch run the kind's check of the decoded record just before the store.
// A refused request stores nothing: every store comes after the last check of the request.
#pragma once

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/errors.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

// bareJSONString answers a JSON string (not the envelope), as the record resources answer "not
// found" and list failures.
inline Error bareJSONString(Ctx& c, int status, const std::string& text) {
  auto body = utilz::EncodeJSON(text);
  return c.JSONText(status, (body ? *body : "\"\"") + "\n");
}

// isNotFound: the configuration model found no such record.
inline bool isNotFound(const Error& err) { return Is(err, orvel::ErrDocumentNotFound); }

enum class saveOp { create, replace, patch };

template <class T>
struct recordKind {
  // Messages.
  std::string notFound;           // "Admin not found"
  bool notFoundEnvelope = false;  // 404 as an error envelope instead of a bare string
  std::string listFailed;         // empty: the error text as a bare JSON string
  std::string loadFailed;         // "could not load admin"
  std::string deleteLoadFailed;   // "could not find admin"
  std::string bindFailed;         // "could not bind request body to admin struct"
  std::string mapBindFailed = "could not bind request body to merge-map";
  std::string patchFailed = "could not apply patch to config struct";
  std::string saveFailed;            // "could not save admin"
  std::string deleteFailed;          // "could not delete admin"
  std::string deleted;               // "Admin deleted"
  std::string deletedType = "info";  // empty: the answer holds only "message"

  // Replace: load and decode over the stored record (else decode into an empty one); pathID:
  // the path's identifier is the record's identifier after decoding.
  bool putLoads = true;
  bool putKeepsPathID = false;
  // Patch: load before decoding the key map.
  bool patchLoadsFirst = false;

  // Hooks. load and loadAll reach the configuration model; store is Save(insert).
  std::function<Result<std::vector<T>>()> loadAll;
  // loadPage, when set, answers the list page by page (see listRecords) in place of loadAll.
  std::function<Result<cfg::RecordPage<T>>(const std::string& after, int64_t limit)> loadPage;
  std::function<Result<T>(const std::string&)> load;
  std::function<Error(T&, bool insert)> store;
  std::function<Error(const T&)> remove;
  std::function<void(T&)> redact = [](T&) {};
  std::function<void(T&, const std::string&)> setID;
  std::function<std::string(const T&)> idOf;
  // beforeStore may refuse a create, replace or patch with its own answer once the body is
  // decoded, before anything is stored; beforeDelete may refuse a delete the same way.
  std::function<std::optional<Error>(Ctx&, const T&)> beforeStore;
  std::function<std::optional<Error>(Ctx&, const T&)> beforeDelete;
  // afterDelete runs once the record is gone; it may write the answer itself.
  std::function<Error(Ctx&, const T&)> afterDelete;
  // afterSave runs after every successful store; it may write the answer itself (the stored
  // record and the path's identifier, empty for a create).
  std::function<Error(Ctx&, saveOp, T&, const std::string& pathID)> afterSave;
};

namespace detail {

template <class T>
Error notFoundAnswer(Ctx& c, const recordKind<T>& k) {
  if (k.notFoundEnvelope) return c.Msg(404, k.notFound, "error");
  return bareJSONString(c, 404, k.notFound);
}

// loadOrAnswer loads the record of the path; false when it answered (or failed) instead.
template <class T>
bool loadOrAnswer(Ctx& c, const recordKind<T>& k, const std::string& id, const std::string& failed, T& out,
                  Error& ans) {
  auto r = k.load(id);
  if (r) {
    out = std::move(*r);
    return true;
  }
  if (isNotFound(r.error()))
    ans = notFoundAnswer(c, k);
  else
    ans = wrapError(httpStatusFor(r.error()), failed, r.error());
  return false;
}

// storeFailed answers a failed store: a record the model's checks refused is the request's fault
// (400 with each refused field and its reason), a new record under an identifier in use is a
// conflict (409, the reason at "_id"), anything else the status of its code (a refusal without
// fields 400, a full disk 507, a failure without a code 500).
inline Error storeFailed(const std::string& message, const Error& err) {
  if (const cfg::ValidationError* v = As<cfg::ValidationError>(err); v && !v->Empty())
    return fieldsError(400, message, *v, err);
  if (Is(err, orvel::ErrDocumentExists)) {
    cfg::ValidationError taken;
    taken.AddError("_id", "already in use: choose another identifier");
    return fieldsError(409, message, taken, err);
  }
  return wrapError(httpStatusFor(err), message, err);
}

// refusedStore: the kind's beforeStore answered instead of the store.
template <class T>
std::optional<Error> refusedStore(Ctx& c, const recordKind<T>& k, const T& rec) {
  if (!k.beforeStore) return std::nullopt;
  return k.beforeStore(c, rec);
}

template <class T>
Error saved(Ctx& c, const recordKind<T>& k, saveOp op, T& rec, const std::string& pathID) {
  if (k.afterSave) {
    if (Error e = k.afterSave(c, op, rec, pathID)) return e;
    if (c.committed) return {};
  }
  k.redact(rec);
  return c.JSON(op == saveOp::create ? 201 : 200, rec);
}

}  // namespace detail

inline std::string pathID(const Ctx& c) { return c.Param(1); }

// The most records one list answer holds (the database's hard result limit), and the header of
// an answer that stopped before the last record, naming the next page's continuation token.
inline constexpr int64_t kListPage = 10000;
inline constexpr const char* kContinuationHeader = "X-Continuation";

// listLimit reads the "limit" parameter (1 to kListPage, kListPage when absent); a refusal is
// answered into ans.
inline bool listLimit(Ctx& c, int64_t& limit, Error& ans) {
  limit = kListPage;
  const std::string v = c.req.get_param_value("limit");
  if (v.empty()) return true;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
  if (ec == std::errc() && end == v.data() + v.size() && limit >= 1 && limit <= kListPage) return true;
  ans = c.Msg(400, "invalid 'limit' value \u2014 must be an integer from 1 to " + std::to_string(kListPage), "error");
  return false;
}

// listRecords answers the records in identifier order. With loadPage: at most "limit" after the
// page whose token "continuation" gives (from the first when absent), an answer that stops before
// the last record naming the next page's token in the continuation header, so that no record is
// lost past a cap.
template <class T>
Handler listRecords(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    if (k.loadPage) {
      int64_t limit = 0;
      Error ans;
      if (!listLimit(c, limit, ans)) return ans;
      auto page = k.loadPage(c.req.get_param_value("continuation"), limit);
      if (!page) {
        if (Is(page.error(), orvel::ErrContinuationMismatch)) return c.Msg(400, page.error().Message(), "error");
        if (k.listFailed.empty()) return bareJSONString(c, httpStatusFor(page.error()), page.error().Message());
        return wrapError(httpStatusFor(page.error()), k.listFailed, page.error());
      }
      for (auto& r : page->items) k.redact(r);
      if (!page->next.empty()) c.res.set_header(kContinuationHeader, page->next);
      return c.JSON(200, page->items);
    }
    auto all = k.loadAll();
    if (!all) {
      if (k.listFailed.empty()) return bareJSONString(c, httpStatusFor(all.error()), all.error().Message());
      return wrapError(httpStatusFor(all.error()), k.listFailed, all.error());
    }
    for (auto& r : *all) k.redact(r);
    return c.JSON(200, *all);
  };
}

// listSlice answers a list held whole (not paged by the database) page by page as listRecords
// does. The continuation token names where the next page starts: with keyOf, the key of the last
// record answered (a record's key must be unique then, and a token whose record has gone is
// refused like a stale database token); without it, the position of the next record.
template <class T>
Error listSlice(Ctx& c, const std::vector<T>& all, const std::function<std::string(const T&)>& keyOf = {}) {
  int64_t limit = 0;
  Error ans;
  if (!listLimit(c, limit, ans)) return ans;
  const std::string token = c.req.get_param_value("continuation");
  size_t from = 0;
  if (!token.empty()) {
    bool found = false;
    if (keyOf) {
      for (size_t i = 0; i < all.size() && !found; ++i)
        if (keyOf(all[i]) == token) from = i + 1, found = true;
    } else {
      uint64_t at = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), at);
      found = ec == std::errc() && end == token.data() + token.size() && at > 0 && at <= all.size();
      if (found) from = static_cast<size_t>(at);
    }
    if (!found) return c.Msg(400, orvel::ErrContinuationMismatch.Message(), "error");
  }
  const size_t to = std::min(all.size(), from + static_cast<size_t>(limit));
  std::vector<T> page(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
  if (to < all.size()) c.res.set_header(kContinuationHeader, keyOf ? keyOf(all[to - 1]) : std::to_string(to));
  return c.JSON(200, page);
}

template <class T>
Handler readRecord(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    T rec;
    Error ans;
    if (!detail::loadOrAnswer(c, k, pathID(c), k.loadFailed, rec, ans)) return ans;
    k.redact(rec);
    return c.JSON(200, rec);
  };
}

template <class T>
Handler createRecord(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    T rec{};
    if (Error e = utilz::DecodeJSON(c.req.body, rec)) return wrapError(400, k.bindFailed, e);
    if (auto refused = detail::refusedStore(c, k, rec)) return *refused;
    if (Error e = k.store(rec, true)) return detail::storeFailed(k.saveFailed, e);
    return detail::saved(c, k, saveOp::create, rec, "");
  };
}

template <class T>
Handler replaceRecord(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    const std::string id = pathID(c);
    T rec{};
    if (k.putLoads) {
      Error ans;
      if (!detail::loadOrAnswer(c, k, id, k.loadFailed, rec, ans)) return ans;
    }
    if (Error e = utilz::DecodeJSON(c.req.body, rec)) return wrapError(400, k.bindFailed, e);
    if (k.putKeepsPathID) k.setID(rec, id);
    if (auto refused = detail::refusedStore(c, k, rec)) return *refused;
    if (Error e = k.store(rec, false)) return detail::storeFailed(k.saveFailed, e);
    return detail::saved(c, k, saveOp::replace, rec, id);
  };
}

// decodeKeyMap reads a body that must be one JSON object.
inline Error decodeKeyMap(const std::string& body, utilz::JsonValue& out) {
  if (Error e = utilz::DecodeJSON(body, out)) return e;
  if (!out.IsObject()) return Error::New("the request body is not a JSON object");
  return {};
}

template <class T>
Handler patchRecord(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    const std::string id = pathID(c);
    utilz::JsonValue changes;
    T rec{};
    Error ans;
    if (k.patchLoadsFirst && !detail::loadOrAnswer(c, k, id, k.loadFailed, rec, ans)) return ans;
    if (Error e = decodeKeyMap(c.req.body, changes)) return wrapError(400, k.mapBindFailed, e);
    if (!k.patchLoadsFirst && !detail::loadOrAnswer(c, k, id, k.loadFailed, rec, ans)) return ans;
    if (Error e = utilz::ApplyPatchMap(rec, &changes.AsObject())) return wrapError(400, k.patchFailed, e);
    if (auto refused = detail::refusedStore(c, k, rec)) return *refused;
    if (Error e = k.store(rec, false)) return detail::storeFailed(k.saveFailed, e);
    return detail::saved(c, k, saveOp::patch, rec, id);
  };
}

template <class T>
Handler deleteRecord(recordKind<T> k) {
  return [k](Ctx& c) -> Error {
    T rec;
    Error ans;
    if (!detail::loadOrAnswer(c, k, pathID(c), k.deleteLoadFailed, rec, ans)) return ans;
    if (k.beforeDelete) {
      if (auto refused = k.beforeDelete(c, rec)) return *refused;
    }
    if (Error e = k.remove(rec)) return wrapError(httpStatusFor(e), k.deleteFailed, e);
    if (k.afterDelete) {
      if (Error e = k.afterDelete(c, rec)) return e;
      if (c.committed) return {};
    }
    if (k.deletedType.empty()) {
      struct onlyMessage {
        std::string message;
        static auto JsonFields() { return utilz::Fields(utilz::Field("message", &onlyMessage::message)); }
      };
      return c.JSON(200, onlyMessage{k.deleted});
    }
    return c.Msg(200, k.deleted, k.deletedType);
  };
}

// addRecordRoutes registers the operations named in methods ("list", "read", "create",
// "replace", "patch", "delete") under base ("/api/v1/admins") and base + "/:id".
template <class T>
void addRecordRoutes(Router& r, int group, const std::string& base, const recordKind<T>& k,
                     const std::vector<std::string>& ops = {"list", "read", "create", "replace", "patch", "delete"}) {
  const std::string one = base + "/:id";
  for (const auto& op : ops) {
    if (op == "list")
      r.Add("GET", base, listRecords(k), group);
    else if (op == "read")
      r.Add("GET", one, readRecord(k), group);
    else if (op == "create")
      r.Add("POST", base, createRecord(k), group);
    else if (op == "replace")
      r.Add("PUT", one, replaceRecord(k), group);
    else if (op == "patch")
      r.Add("PATCH", one, patchRecord(k), group);
    else if (op == "delete")
      r.Add("DELETE", one, deleteRecord(k), group);
  }
}

}  // namespace vorn::web
