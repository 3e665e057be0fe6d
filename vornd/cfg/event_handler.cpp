/*
 * Cleans, checks and selects the rules that tie a script to an event. Sanitize has to run before
 * Validate, which only reads: a script of nothing but spaces passes Validate until Sanitize has
 * emptied it. The event name is not trimmed, so " BeforeUpload" is refused.
 */
#include "vornd/cfg/event_handler.h"

#include <algorithm>
#include <array>

#include "utilz/text.h"
#include "utilz/uid.h"

namespace vorn::cfg {

bool IsEventName(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "BeforeDownload", "AfterDownload",   "BeforeUpload",   "AfterUpload",  "BeforeDelete",
      "AfterDelete",    "BeforeDeleteDir", "AfterDeleteDir", "BeforeRename", "AfterRename",
      "BeforeMakeDir",  "AfterMakeDir",    "BeforeListDir",  "AfterListDir", "BeforeSendDirListToClient"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

void EventHandler::Sanitize() {
  ID = std::string(utilz::TrimSpace(ID));
  if (ID.empty()) ID = utilz::UID();
  script = std::string(utilz::TrimSpace(script));
}

Error EventHandler::Validate() const {
  if (!IsEventName(event)) return Error::New("unknown event type: " + event);
  if (script.empty()) return Error::New("script ID cannot be empty");
  return {};
}

// The result holds copies, so it stays valid when the caller's list changes afterwards.
std::vector<EventHandler> HandlersForEvent(const std::vector<EventHandler>& handlers, std::string_view event) {
  std::vector<EventHandler> out;
  for (const auto& h : handlers)
    if (h.enabled && h.event == event) out.push_back(h);
  std::sort(out.begin(), out.end(), ByPriority{});
  return out;
}

}  // namespace vorn::cfg
