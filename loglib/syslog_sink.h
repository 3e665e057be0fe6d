// syslog_sink.h — the syslog destination: one syslog message per line over UDP, TCP or a local socket.
#pragma once

#include <memory>
#include <string>

#include "loglib/async_writer.h"

namespace vorn::loglib {

// newSyslogWriter makes the sink; nothing is dialled until the first line. Network is "udp",
// "udp4", "udp6", "tcp", "tcp4", "tcp6", "unix" (stream) or "unixgram"; an address beginning with
// "/" is a local socket.
[[nodiscard]] std::unique_ptr<LineSink> newSyslogWriter(std::string network, std::string address, std::string tag,
                                                        std::string marker);

// syslogPriority gives the priority digit of a level: 7 trace and debug, 6 info, 4 warn, 3 error.
[[nodiscard]] int syslogPriority(Severity level) noexcept;

}  // namespace vorn::loglib
