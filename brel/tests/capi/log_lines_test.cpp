// The lines of the dated log file: "[time] [correlation id] [level] [target] message",
// one record per line, whatever the host's texts hold.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brel.h"
#include "host.h"

using host::Events;
using host::Scratch;
using host::text;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "[<date>T<time>Z] [<id>] [<level>] [<target>] <message>": four bracketed fields, then
// the message.
bool has_line_form(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (line.compare(at, 1, "[") != 0) return false;
    const auto close = line.find("] ", at);
    if (close == std::string::npos) return false;
    fields.push_back(line.substr(at + 1, close - at - 1));
    at = close + 2;
  }
  const std::string& time = fields[0];
  const bool time_ok = time.size() >= 20 && time[4] == '-' && time[7] == '-' && time[10] == 'T' && time.back() == 'Z';
  const bool level_ok = fields[2] == "Trace" || fields[2] == "Debug" || fields[2] == "Info" || fields[2] == "Warn" ||
                        fields[2] == "Error";
  return time_ok && !fields[1].empty() && level_ok && !fields[3].empty();
}

// In the calling process, with logging to files configured; the problems found, one a
// line (none: empty).
std::string log_line_problems() {
  const std::filesystem::path log_dir = Scratch::get().root / "log-lines";
  const std::string log_dir_text = log_dir.string();
  BrelLogConfig config{};
  config.write_files = 1;
  config.file_path = text(log_dir_text);
  if (brel_log_configure(&config) != 0) return "logging not configured\n";

  // A repository path that, written raw, would start a line of its own.
  const std::string forged = "[2000-01-01T00:00:00Z] [-] [Error] [brel] forged";
  const std::string repository = Scratch::get().root_text + "/none\n" + forged;
  const std::string correlation = "log-lines-id";
  Events events;
  BrelGlobals globals{};
  globals.repository_path = text(repository);
  globals.correlation_id = text(correlation);
  BrelFileStageArgs args{};
  if (brel_file_stage(&globals, &args, events.callback()) != 89) return "the call was not refused\n";

  // The writer thread writes behind the call.
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string refusal = "Repository not found: " + Scratch::get().root_text + "/none";
  auto written = [&] {
    for (const auto& l : lines)
      if (l.find(refusal) != std::string::npos) return true;
    return false;
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = lines_of(log_dir / "brel.log");
  }
  // After the time; the trace follows.
  const std::string expected =
      "[" + correlation + "] [Error] [brel_revision::relay] " + refusal + "\\n" + forged + "\\n  at ";
  std::string problems;
  int found = 0;
  for (const auto& line : lines) {
    if (!has_line_form(line)) problems += "not a log line: " + line + "\n";
    if (line.rfind(forged, 0) == 0) problems += "forged line: " + line + "\n";
    const auto after_time = line.find("] ");
    if (after_time != std::string::npos && line.compare(after_time + 2, expected.size(), expected) == 0) ++found;
  }
  if (found != 1) {
    problems += "lines of the refusal: " + std::to_string(found) + ", expected after the time: " + expected + "\n";
  }
  return problems;
}

// In the calling process: lines whose write fails (the file may not grow) are counted and
// named in the next line that can be written. The problems found, none: empty.
std::string lost_line_problems() {
  const std::filesystem::path log_dir = Scratch::get().root / "log-lost";
  const std::string log_dir_text = log_dir.string();
  BrelLogConfig config{};
  config.write_files = 1;
  config.file_path = text(log_dir_text);
  if (brel_log_configure(&config) != 0) return "logging not configured\n";
  const std::filesystem::path file = log_dir / "brel.log";
  auto refused_call = [](const std::string& name) {
    const std::string repository = Scratch::get().root_text + "/" + name;
    Events events;
    BrelGlobals globals{};
    globals.repository_path = text(repository);
    BrelFileStageArgs args{};
    (void)brel_file_stage(&globals, &args, events.callback());
  };
  auto wait_for = [&](const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : lines_of(file))
        if (l.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  refused_call("lost-first");
  if (!wait_for("lost-first")) return "the first line was not written\n";

  // Writes past the file's size now fail (EFBIG; the signal is ignored).
  std::signal(SIGXFSZ, SIG_IGN);
  const auto size = std::filesystem::file_size(file);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit before = limit;
  limit.rlim_cur = size;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no file size limit\n";
  refused_call("lost-second");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::setrlimit(RLIMIT_FSIZE, &before);

  refused_call("lost-third");
  if (!wait_for("lost-third")) return "the line after the failure was not written\n";
  std::string problems;
  bool noted = false;
  for (const auto& l : lines_of(file)) {
    if (l.find("lost-second") != std::string::npos) problems += "a line written past the limit: " + l + "\n";
    if (l.find("[Warn] [brel::log] ") != std::string::npos && l.find(" could not be written") != std::string::npos)
      noted = true;
  }
  if (!noted) problems += "no line says how many lines were lost\n";
  return problems;
}

}  // namespace

// In a child process: configuring logging would add log events to the calls of the
// other tests of this program.
TEST(LogLines, CarryTheCorrelationIdAndEscapeHostTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = log_line_problems();
        std::fprintf(stderr, "%s", problems.c_str());
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogLines, LinesThatCouldNotBeWrittenAreCountedAndNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = lost_line_problems();
        std::fprintf(stderr, "%s", problems.c_str());
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
