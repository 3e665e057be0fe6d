// line_format.h — the byte forms of a log line: JSON values, the line's time, and the console form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "loglib/log_entry.h"

namespace vorn::loglib {

// Level word of a severity in the JSON line: "trace", "debug", "warn", "error", else "info".
[[nodiscard]] std::string_view levelWord(Severity s) noexcept;

// appendJSONString appends s as a JSON string: \" \\ \t \n \r, other bytes below 32 and the
// characters ' and < as \u00XX; all other bytes (UTF-8 included) unchanged.
void appendJSONString(std::string& out, std::string_view s);
// appendFloat appends the shortest form that reads back exactly; exponent form below 1e-6 and
// from 1e21 on (1e+21, 1e-7); NaN and infinities as the strings "NaN", "+Inf", "-Inf".
void appendFloat(std::string& out, double v);
void appendFloat32(std::string& out, float v);
// appendDurMs appends a duration as milliseconds: whole milliseconds, then a point and six digits
// when a sub-millisecond remainder exists.
void appendDurMs(std::string& out, int64_t ns);
// appendRFC3339Milli appends a UTC time in RFC 3339 form with up to three fractional digits.
void appendRFC3339Milli(std::string& out, std::chrono::system_clock::time_point t);
// appendLineTime appends "2025-03-04 05:06:07.089" in UTC or local time.
void appendLineTime(std::string& out, std::chrono::system_clock::time_point t, bool local);
// appendIP appends an IP address of 4 or 16 bytes (IPv4-mapped IPv6 dotted).
void appendIPText(std::string& out, const uint8_t* b, size_t n);

// consoleForm renders one JSON line (with or without its line feed) in console form.
[[nodiscard]] std::string consoleForm(std::string_view line, bool color);

}  // namespace vorn::loglib
