#pragma once

// The library's own log sink: every record of level debug and above becomes a line of the
// installed log-file writer (when one is installed) and, when it is made inside an
// operation, a log event to that operation's host.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brel::log_sink {

// Routes the library's records to this sink and sets the minimum level to debug.
void install();

enum class WriterOutcome { Installed, Discarded, Failed };

// Opens the dated log files (`prefix`.log in `directory`, creating it) and installs a
// writer thread "log-writer" for them. Only the first writer installed stays in use; a
// later one is built and discarded.
WriterOutcome install_writer(const std::filesystem::path& directory, const std::string& prefix,
                             std::uint64_t file_count);

// One log line: "[time] [correlation id] [level] [target] message" and a line end, the
// time in UTC; control characters of the target and the message are escaped. The
// correlation id is taken as it is (escaped already, or "-" outside an operation).
std::string format_line(std::uint32_t level, std::string_view correlation_id, std::string_view target,
                        std::string_view message);

}  // namespace brel::log_sink
