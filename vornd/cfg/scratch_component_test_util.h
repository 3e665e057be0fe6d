// scratch_component_test_util.h — an archive component that exists only in tests: the records of
// the collection "ScratchNotes" (an identifier and a text), as a new record collection would be.
// It is the whole of a new component as the archive sees it: its record, its loads and save, and
// its descriptor. Registering it is one line,
//   cfg::Components().Add(cfg::testutil::ScratchNotesComponent())
// after which exports and snapshots carry it, the import preview checks and counts it, the apply
// writes it and the web server lists it, as they do the built-in components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvel/collection.h"
#include "utilz/json.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/record_loads.h"

namespace vorn::cfg::testutil {

inline constexpr std::string_view ScratchNotesCollection = "ScratchNotes";

struct ScratchNote {
  std::string ID;
  std::string text;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &ScratchNote::ID), Field("text", &ScratchNote::text));
  }
};

inline Result<std::vector<ScratchNote>> ScratchNotesLoad() {
  return detail::loadAll<ScratchNote>(ScratchNotesCollection, true);
}

inline Error ScratchNoteSaveIn(orvel::CollectionOps& coll, const ScratchNote& n) {
  auto text = utilz::EncodeJSON(n);
  if (!text) return text.error();
  auto id = coll.UpsertJSON(Context(), *text);
  return id ? Error{} : id.error();
}

inline Error ScratchNoteSave(const ScratchNote& n) {
  auto coll = detail::mainCollection(ScratchNotesCollection);
  if (!coll) return coll.error();
  return ScratchNoteSaveIn(**coll, n);
}

inline ArchiveComponent ScratchNotesComponent() {
  RecordSpec<ScratchNote> s;
  s.name = "scratchNotes";
  s.collection = ScratchNotesCollection;
  s.loadWhole = ScratchNotesLoad;
  s.key = [](const ScratchNote& n) { return n.ID; };
  s.label = s.key;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const ScratchNote& n) {
    return ScratchNoteSaveIn(coll, n);
  };
  s.collectFailure = "could not read the scratch notes: %w";
  s.readFailure = "could not read the current scratch notes: %w";
  s.restoreFailure = "could not restore the scratch note %q: %w";
  s.removeFailure = "could not remove the scratch note %q: %w";
  // What its save would refuse: a note without text.
  s.refuse = [](const ScratchNote& n) { return n.text.empty() ? Error::New("a scratch note needs a text") : Error{}; };
  s.what = "scratch note";
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg::testutil
