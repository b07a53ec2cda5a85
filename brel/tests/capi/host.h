#pragma once

// What the C-interface tests share: an event recorder, a scratch directory with a
// repository in it, and a per-process global directory (BREL_GLOBAL_PATH) so that no test
// reads or writes the user's own configuration.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "brel-base/test_support/temp_dir.h"
#include "brel.h"

namespace host {

// One location of a complete event's trace.
struct TraceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

struct Events {
  std::mutex mutex;
  std::vector<uint32_t> kinds;
  int32_t status = -1000;
  std::string message;
  std::vector<TraceLocation> trace;
  std::vector<std::string> logs;
  std::promise<void> ended;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    if (event->kind == BREL_EVENT_COMPLETE) {
      self->status = event->data.complete.status;
      const auto& d = event->data.complete.detail;
      if (d.message != nullptr) self->message.assign(d.message, d.message_len);
      for (uint64_t i = 0; i < d.trace_locations_len; ++i) {
        const auto& l = d.trace_locations[i];
        self->trace.push_back(TraceLocation{std::string(l.file, l.file_len), l.line, l.column});
      }
    } else if (event->kind == BREL_EVENT_LOG) {
      const auto& l = event->data.log;
      self->logs.emplace_back(l.message.ptr, l.message.len);
    } else if (event->kind == BREL_EVENT_END) {
      self->ended.set_value();
    }
  }
  BrelCallback callback() { return BrelCallback{this, &Events::record}; }
  // After the end event; takes the lock once so that the callback has let go of this
  // record before the caller may destroy it.
  bool wait_end() {
    const bool ready = ended.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::lock_guard lock(mutex);
    return ready;
  }
};

inline BrelText text(const std::string& s) { return BrelText{s.data(), s.size()}; }

// The source tree, from BREL_SOURCE_DIR (set by CTest; not compiled in, so that checkouts in
// other folders share compiled objects). Run by hand: BREL_SOURCE_DIR=<source> ./brel_capi_tests
inline std::string source_dir() {
  const char* dir = std::getenv("BREL_SOURCE_DIR");
  return dir != nullptr ? std::string(dir) : std::string("<BREL_SOURCE_DIR is not set>");
}

// A fresh scratch directory per process, with "repo" holding an empty ".brel", and the
// process's global directory inside it.
struct Scratch {
  brel_base::test_support::TempDir dir{"brel-capi"};
  std::filesystem::path root = dir.path();
  std::filesystem::path repository;
  std::filesystem::path global;
  std::string repository_text;  // the paths as texts that live as long as the process
  std::string root_text;

  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }

 private:
  Scratch() {
    repository = root / "repo";
    global = root / "global";
    std::filesystem::create_directories(repository / ".brel");
    repository_text = repository.string();
    root_text = root.string();
    ::setenv("BREL_GLOBAL_PATH", global.c_str(), 1);
  }
};

// Set before main: every call of the process sees the scratch global directory.
inline const bool kScratchReady = (Scratch::get(), true);

// Writes ".brel/id" (the repository id) and ".brel/current" (a current anchor on `branch`
// at no revision) under `root`: a working instance as the operations find it, without the
// other files a created repository has.
inline void write_instance_anchor(const std::filesystem::path& root, const uint8_t (&repository)[16],
                                  const uint8_t (&branch)[16]) {
  std::filesystem::create_directories(root / ".brel");
  std::ofstream(root / ".brel" / "id", std::ios::binary).write(reinterpret_cast<const char*>(repository), 16);
  char current[48] = {};
  std::memcpy(current + 32, branch, 16);
  std::ofstream(root / ".brel" / "current", std::ios::binary).write(current, sizeof current);
}

// What a blocking call answered: its status and the message of its failure.
struct CallResult {
  int32_t status = 0;
  std::string message;
};

// Stages `paths` (relative to `root`) with a working-tree scan. E is the test's event
// recorder (callback(), message).
template <class E>
CallResult stage_relative(const BrelGlobals& g, const std::filesystem::path& root,
                          const std::vector<std::string>& paths) {
  std::vector<std::string> absolute;
  for (const auto& p : paths) absolute.push_back((root / p).string());
  std::vector<BrelText> texts;
  for (const auto& p : absolute) texts.push_back(text(p));
  BrelFileStageArgs args{};
  args.paths = BrelTextArray{texts.data(), texts.size()};
  args.scan = 1;
  E events;
  const int32_t status = brel_file_stage(&g, &args, events.callback());
  return CallResult{status, events.message};
}

// The staged and dirty nodes of the staged state as a status call reports them, sorted by
// path. E records them in `status_files` (path, staged, dirty).
template <class E>
CallResult staged_status(const BrelGlobals& g, std::vector<std::tuple<std::string, bool, bool>>& files) {
  BrelRepositoryStatusArgs args{};
  args.staged = 1;
  E events;
  const int32_t status = brel_repository_status(&g, &args, events.callback());
  std::lock_guard lock(events.mutex);
  files = events.status_files;
  std::sort(files.begin(), files.end());
  return CallResult{status, events.message};
}

}  // namespace host
