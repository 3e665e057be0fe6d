// event_handler.h — the rules that bind stored scripts to file-operation events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "utilz/json.h"

namespace vorn::cfg {

// IsEventName: one of the fifteen event names, compared exactly.
[[nodiscard]] bool IsEventName(std::string_view name);

struct EventHandler {
  std::string ID;
  std::string event;
  std::string script;
  int64_t priority = 0;
  int64_t execTimeoutSecs = 0;
  bool enabled = false;
  bool runAsync = false;

  // Sanitize trims the identifier (a new one when nothing is left) and the script identifier.
  void Sanitize();
  // Validate: "unknown event type: <event>", then "script ID cannot be empty".
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const EventHandler&, const EventHandler&) = default;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &EventHandler::ID), Field("event", &EventHandler::event),
                         Field("script", &EventHandler::script), Field("priority", &EventHandler::priority),
                         Field("execTimeoutSecs", &EventHandler::execTimeoutSecs),
                         Field("enabled", &EventHandler::enabled), Field("runAsync", &EventHandler::runAsync));
  }
};

// ByPriority orders handlers by ascending priority.
struct ByPriority {
  bool operator()(const EventHandler& a, const EventHandler& b) const { return a.priority < b.priority; }
};

// HandlersForEvent gives the enabled handlers of the event, lowest priority first.
[[nodiscard]] std::vector<EventHandler> HandlersForEvent(const std::vector<EventHandler>& handlers,
                                                         std::string_view event);

}  // namespace vorn::cfg
