// record_component.h — the archive component of a record collection, from what differs per
// record: RecordComponent(spec) gives the descriptor that collects the records into an export,
// counts and checks them in a preview and writes them in an apply, as the built-in record
// components do. A record type with no list of its own in ArchivePayload travels under the
// component's name (ArchivePayload::more), so a new collection needs no change to the archive.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "orvel/collection.h"
#include "utilz/json.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"

namespace vorn::cfg {

template <class T>
struct RecordSpec {
  std::string name;
  std::string_view collection;
  // The payload's own list of these records; null: they travel under the component's name.
  std::vector<T> ArchivePayload::*member = nullptr;
  int collectRank = 1000;
  int applyRank = 1000;
  // loadWhole reads every stored record (secrets open, nothing redacted).
  std::function<Result<std::vector<T>>()> loadWhole;
  // toArchive turns a stored record's secrets into their archive form; null: as stored.
  std::function<Error(T&)> toArchive;
  // key matches an archive record with a stored one; label is what reports and messages name;
  // storedID is the identifier a removal deletes (null: the key).
  std::function<std::string(const T&)> key;
  std::function<std::string(const T&)> label;
  std::function<std::string(const T&)> storedID;
  // save stores a copy of an archive record (insert or replace) into the transaction's view.
  std::function<Error(const ImportStep&, orvel::Transaction&, orvel::CollectionOps&, const T&)> save;
  // before sees the archive's and the stored records before the apply writes anything: an error
  // ends the apply there, and the keys it puts into keep are not removed by a replace.
  std::function<Error(const ImportStep&, orvel::Transaction&, const std::vector<T>& archive,
                      const std::vector<T>& stored, const detail::NameSet& archiveKeys, detail::NameSet& keep)>
      before;
  // refuse gives what the save would refuse of an archive record (none: it is stored); a refusal
  // is a preview's "record_refused" error, naming the record as a what (such as "script").
  std::function<Error(const T&)> refuse;
  std::string what;
  // The export's read failure, and the apply's read, restore and remove failures (%w; %q the label).
  std::string collectFailure, readFailure, restoreFailure, removeFailure;
  std::vector<ComponentCheck> checks;
  std::function<void()> applied;
};

namespace detail {

// noteItem counts one item and names it while the list has room.
void noteItem(int64_t& count, std::vector<std::string>& names, const std::string& name);
// storedJSONText is a record's JSON text with its sealed secrets opened, for comparing only;
// empty when it cannot be made (such a record never counts as unchanged).
[[nodiscard]] std::string storedJSONText(const Result<std::string>& encoded);
template <class T>
[[nodiscard]] std::string storedText(const T& r) {
  return storedJSONText(utilz::EncodeJSON(r));
}

// One record as the counts see it: its key, its name in the report and its stored form.
struct KeyedName {
  std::string key;
  std::string name;
  std::string text;
};
void countKeys(ComponentResult& c, const std::vector<KeyedName>& archive, const std::vector<KeyedName>& stored,
               const ImportReport& report);
// refuseRecord adds the "record_refused" error of a record the node's save would refuse.
void refuseRecord(ImportReport& report, std::string_view what, const std::string& label, const Error& err);

// archiveSecret puts a stored secret into its archive form for the export (Blank or Plain); the
// error of an unreadable one ends the export.
inline Error archiveSecret(Secret& s, const std::string& label) {
  auto plain = plainSecret(s, label);
  if (!plain) return plain.error();
  s = std::move(*plain);
  return {};
}

// archiveRecords gives the records the archive holds for a component.
template <class T>
std::shared_ptr<const std::vector<T>> archiveRecords(const RecordSpec<T>& spec, const ArchivePayload& p) {
  if (spec.member) return std::shared_ptr<const std::vector<T>>(std::shared_ptr<void>(), &(p.*spec.member));
  auto found = p.decoded.find(spec.name);
  if (found != p.decoded.end() && found->second) return std::static_pointer_cast<const std::vector<T>>(found->second);
  return std::make_shared<const std::vector<T>>();
}

template <class T>
Result<int64_t> collectRecords(const RecordSpec<T>& spec, ArchivePayload& p) {
  auto all = spec.loadWhole();
  if (!all) return Unexpected(Errorf(spec.collectFailure, all.error()));
  if (spec.toArchive)
    for (auto& r : *all)
      if (auto err = spec.toArchive(r)) return Unexpected(err);
  const auto count = int64_t(all->size());
  if (spec.member) {
    p.*spec.member = std::move(*all);
  } else {
    auto text = utilz::EncodeJSON(*all);
    if (!text) return Unexpected(Errorf("could not encode the archive payload: %w", text.error()));
    p.more[spec.name] = utilz::RawJSON{std::move(*text)};
  }
  return count;
}

template <class T>
void countRecords(const RecordSpec<T>& spec, const ImportStep& step, ComponentResult& c) {
  auto stored = spec.loadWhole();
  if (!stored) return;
  std::vector<KeyedName> a, s;
  for (const auto& r : *archiveRecords(spec, step.payload)) a.push_back({spec.key(r), spec.label(r), storedText(r)});
  for (const auto& r : *stored) s.push_back({spec.key(r), spec.label(r), storedText(r)});
  countKeys(c, a, s, step.report);
}

template <class T>
Error applyRecords(const RecordSpec<T>& spec, const ImportStep& step, orvel::Transaction& tx) {
  ImportReport& report = step.report;
  const std::vector<T>& archive = *archiveRecords(spec, step.payload);
  (void)report.component(spec.name);
  auto stored = spec.loadWhole();
  if (!stored) return Errorf(spec.readFailure, stored.error());
  auto coll = tx.Collection(std::string(spec.collection));
  if (!coll) return Errorf(spec.readFailure, coll.error());
  NameSet storedKeys;
  std::map<std::string, std::string> storedTexts;
  for (const auto& r : *stored) {
    storedKeys.insert(spec.key(r));
    storedTexts.emplace(spec.key(r), storedText(r));
  }
  NameSet keep;
  if (spec.before) {
    NameSet archiveKeys;
    for (const auto& r : archive) archiveKeys.insert(spec.key(r));
    if (auto err = spec.before(step, tx, archive, *stored, archiveKeys, keep)) return err;
  }
  // What was done, by count and by name (the names messages use), replaces the preview's entry.
  ComponentResult done;
  NameSet seen;
  bool skip = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
  for (const auto& r : archive) {
    std::string k = spec.key(r);
    seen.insert(k);
    bool exists = storedKeys.count(k) > 0;
    // A record equal to the stored one is still written (its save may settle references the
    // apply removes), but nothing of it changes.
    const std::string text = exists ? storedText(r) : std::string();
    const bool same = exists && !text.empty() && text == storedTexts[k];
    if (exists && skip) {
      if (same)
        noteItem(done.Unchanged, done.UnchangedNames, spec.label(r));
      else
        noteItem(done.Skipped, done.SkippedNames, spec.label(r));
      continue;
    }
    if (auto err = spec.save(step, tx, **coll, r)) return Errorf(spec.restoreFailure, spec.label(r), err);
    if (same)
      noteItem(done.Unchanged, done.UnchangedNames, spec.label(r));
    else if (exists)
      noteItem(done.Overwritten, done.OverwrittenNames, spec.label(r));
    else
      noteItem(done.Added, done.AddedNames, spec.label(r));
  }
  if (report.Mode == ImportReplace) {
    for (const auto& r : *stored) {
      if (seen.count(spec.key(r)) || keep.count(spec.key(r))) continue;
      const std::string id = spec.storedID ? spec.storedID(r) : spec.key(r);
      if (auto err = (*coll)->Delete(Context(), id)) return Errorf(spec.removeFailure, spec.label(r), err);
      noteItem(done.Removed, done.RemovedNames, spec.label(r));
    }
  }
  ComponentResult& e = report.component(spec.name);
  e.Added = done.Added;
  e.Overwritten = done.Overwritten;
  e.Removed = done.Removed;
  e.Skipped = done.Skipped;
  e.Unchanged = done.Unchanged;
  e.UnchangedNames = std::move(done.UnchangedNames);
  e.AddedNames = std::move(done.AddedNames);
  e.OverwrittenNames = std::move(done.OverwrittenNames);
  e.RemovedNames = std::move(done.RemovedNames);
  e.SkippedNames = std::move(done.SkippedNames);
  return {};
}

}  // namespace detail

// RecordComponent makes the descriptor of a record collection's component.
template <class T>
ArchiveComponent RecordComponent(RecordSpec<T> spec) {
  auto s = std::make_shared<const RecordSpec<T>>(std::move(spec));
  ArchiveComponent c;
  c.name = s->name;
  c.kind = ComponentKind::Records;
  c.collectRank = s->collectRank;
  c.applyRank = s->applyRank;
  c.checks = s->checks;
  if (s->refuse)
    c.checks.push_back({CheckStage::Records, [s](const ImportStep& step) -> Error {
                          if (!step.Selected(s->name)) return {};
                          for (const auto& r : *detail::archiveRecords(*s, step.payload))
                            if (auto err = s->refuse(r)) detail::refuseRecord(step.report, s->what, s->label(r), err);
                          return {};
                        }});
  c.applied = s->applied;
  c.collect = [s](const SrvConfig&, ArchivePayload& p) { return detail::collectRecords(*s, p); };
  c.count = [s](const ImportStep& step, ComponentResult& r) { detail::countRecords(*s, step, r); };
  c.apply = [s](const ImportStep& step, orvel::Transaction& tx) { return detail::applyRecords(*s, step, tx); };
  if (!s->member)
    c.read = [s](ArchivePayload& p) -> Error {
      auto found = p.more.find(s->name);
      if (found == p.more.end()) return {};
      auto records = std::make_shared<std::vector<T>>();
      if (auto err = utilz::DecodeJSON(found->second.text, *records)) return err;
      p.decoded[s->name] = std::move(records);
      return {};
    };
  return c;
}

}  // namespace vorn::cfg
