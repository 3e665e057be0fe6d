// embedded_ui.h — the web application's files carried inside the program ("ui/dist" of its
// build), by their path below that folder ("index.html", "assets/app.js").
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorn::web {

[[nodiscard]] const std::map<std::string, std::string_view, std::less<>>& embeddedUI();

}  // namespace vorn::web
