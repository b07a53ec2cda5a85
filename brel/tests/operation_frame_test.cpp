// The local task frame of repository operations: writers on one repository path run one
// after another while readers run alongside, and garbage collection sends the store's
// compaction and eviction progress to the host before its complete and end events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brel-base/runtime.h"
#include "brel-base/sync.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/scoped_env.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/repository/open.h"
#include "brel/error_detail.h"
#include "brel/include/brel.h"
#include "brel/operation_frame.h"
#include "brel/remote/service_process.h"

namespace operation_frame_test_cases {

namespace rp = brel_revision::repository;
namespace rt = brel_base::runtime;
using namespace std::chrono_literals;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;

// A working tree the opening accepts: ".brel" with its "id", and the given "config.toml".
std::filesystem::path make_repository(const TempDir& dir, const std::string& config = {}) {
  const auto tree = dir.path() / "repo";
  std::filesystem::create_directories(tree / ".brel");
  std::ofstream(tree / ".brel" / "id", std::ios::binary) << std::string(16, '\x07');
  if (!config.empty()) std::ofstream(tree / ".brel" / "config.toml") << config;
  return tree;
}

brel::runtime::Globals globals_for(const std::string& repository) {
  BrelGlobals g{};
  g.repository_path = BrelText{repository.data(), repository.size()};
  return std::move(*brel::runtime::Globals::copy_from(g));
}

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::atomic<bool> open{false};
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  bool has(const std::string& entry) {
    std::lock_guard lock(mutex);
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

asio::awaitable<BrelErrorDetail> held_until_open(std::shared_ptr<Journal> journal, std::string name) {
  journal->add(name + " start");
  while (!journal->open) co_await brel_base::sync::sleep_for(5ms);
  journal->add(name + " end");
  co_return brel::error_detail::success_error_detail();
}

asio::awaitable<BrelErrorDetail> at_once(std::shared_ptr<Journal> journal, std::string name) {
  journal->add(name);
  co_return brel::error_detail::success_error_detail();
}

rt::JoinHandle<std::int32_t> start(const std::string& repository, std::shared_ptr<Journal> journal, std::string name,
                                   bool writer, bool held) {
  brel::call::RepositoryOperation operation{
      "brel::test::operation", "TestArgs", writer, [journal, name, held](rp::RepositoryRef) {
        return held ? held_until_open(journal, name) : at_once(journal, name);
      }};
  return rt::spawn(rt::worker_handle(),
                   brel::call::run_repository_operation(globals_for(repository), std::nullopt, std::move(operation)));
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(OperationFrame, WritersOnOnePathRunOneAfterAnotherReadersAlongside) {
  TempDir dir("operation-frame");
  const std::string repository = make_repository(dir).string();
  auto journal = std::make_shared<Journal>();

  auto first = start(repository, journal, "writer 1", true, true);
  ASSERT_TRUE(eventually([&] { return journal->has("writer 1 start"); }));
  auto second = start(repository, journal, "writer 2", true, false);
  auto reader = start(repository, journal, "reader", false, false);
  // The reader is not held up by the writer that holds the token; the second writer is.
  ASSERT_TRUE(eventually([&] { return journal->has("reader"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(journal->has("writer 2"));

  journal->open = true;
  EXPECT_EQ(first.join_blocking().value_or(-100), 0);
  EXPECT_EQ(second.join_blocking().value_or(-100), 0);
  EXPECT_EQ(reader.join_blocking().value_or(-100), 0);
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"writer 1 start", "reader", "writer 1 end", "writer 2"}));
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::uint32_t> kinds;
  std::int32_t status = -100;
  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorded*>(context);
    std::lock_guard lock(self->mutex);
    self->kinds.push_back(event->kind);
    if (event->kind == BREL_EVENT_COMPLETE) self->status = event->data.complete.status;
    if (event->kind == BREL_EVENT_COMPACTION_BEGIN) self->compaction_target = event->data.compaction_begin.target_bytes;
  }
  std::uint64_t compaction_target = 0;
};

TEST(OperationFrame, GcSendsCompactionThenEvictionProgressBeforeItCompletes) {
  TempDir dir("operation-frame-gc");
  // Compaction works against max_size (bytes), eviction against max_capacity (entries), as
  // the store's own maintenance pairs them.
  const std::string repository = make_repository(dir, "[store]\nmax_capacity = 2\nmax_size = 1\n").string();

  // Some stored fragments (held by the remote, so the store may evict them), in the store the gc call will find cached while this handle
  // holds it.
  auto opened = run(rp::open_local(repository, rp::DiskAccess::Read, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  for (std::uint8_t i = 0; i < 64; ++i) {
    brel_storage::fragment::Address address;
    address.hash[0] = i;
    address.hash[1] = static_cast<std::uint8_t>(i * 7);
    const std::string text(100 + i, static_cast<char>('a' + i % 26));
    brel_storage::Bytes payload = brel_storage::Bytes::copy_of(text);
    auto stored = run((*opened)->immutable_store->store(brel_storage::fragment::Partition{}, address,
                                                        brel_storage::fragment::Fragment{brel_storage::fragment::FRAGMENT_DURABLE, std::uint32_t(text.size()),
                                                                                         text.size()},
                                                        std::move(payload), false));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  }
  ASSERT_TRUE(run((*opened)->immutable_store->flush(true)).has_value());

  Recorded events;
  BrelGlobals globals{};
  globals.repository_path = BrelText{repository.data(), repository.size()};
  BrelRepositoryGcArgs args{};
  EXPECT_EQ(brel_repository_gc(&globals, &args, BrelCallback{&events, &Recorded::record}), 0);

  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.status, 0);
  ASSERT_GE(events.kinds.size(), 2u);
  EXPECT_EQ(events.kinds[events.kinds.size() - 2], BREL_EVENT_COMPLETE);
  EXPECT_EQ(events.kinds.back(), BREL_EVENT_END);
  auto position = [&](std::uint32_t kind) {
    return std::find(events.kinds.begin(), events.kinds.end(), kind) - events.kinds.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(events.kinds.size());
  for (std::uint32_t kind : {BREL_EVENT_COMPACTION_BEGIN, BREL_EVENT_COMPACTION_END, BREL_EVENT_EVICTION_BEGIN,
                             BREL_EVENT_EVICTION_PROGRESS, BREL_EVENT_EVICTION_END}) {
    EXPECT_LT(position(kind), end - 2) << kind;
  }
  EXPECT_LT(position(BREL_EVENT_COMPACTION_BEGIN), position(BREL_EVENT_EVICTION_BEGIN));
  EXPECT_EQ(events.compaction_target, 1u) << "the compaction's limit is max_size";
  EXPECT_LT(position(BREL_EVENT_EVICTION_BEGIN), position(BREL_EVENT_EVICTION_END));
}

struct RemoteCalls {
  std::mutex mutex;
  std::vector<std::string> commands;
};

asio::awaitable<std::int32_t> answer_remotely(std::shared_ptr<RemoteCalls> calls, std::string command) {
  std::lock_guard lock(calls->mutex);
  calls->commands.push_back(std::move(command));
  co_return 7;
}

TEST(OperationFrame, TheServiceGateSendsTheCallToTheRemotePathWhenOneIsInstalled) {
  auto calls = std::make_shared<RemoteCalls>();
  brel::call::set_remote_path(
      [calls](brel::call::RemoteCommand command, brel::runtime::Globals, std::optional<brel::callback::EventSink>) {
        return answer_remotely(calls, std::string(command.variant) + " " + command.fields);
      });
  struct Case {
    const char* use_service;
    std::int32_t flush, gc;  // gc on a path without a repository
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"1", 7, 7, {"RepositoryFlush {}", "RepositoryRelease {}", "RepositoryGc {}"}},
      {"0", 0, 89, {}},
  };
  TempDir dir("operation-frame-gate");
  const std::string nothing_here = dir.path().string();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(calls->mutex);
      calls->commands.clear();
    }
    brel_base::test_support::ScopedEnv use("BREL_USE_SERVICE", c.use_service);
    brel_base::test_support::ScopedEnv executable("BREL_SERVICE_EXECUTABLE", "/nowhere/brel-service");
    brel::remote::service_process::reset_use_service();
    BrelGlobals globals{};
    globals.repository_path = BrelText{nothing_here.data(), nothing_here.size()};
    BrelRepositoryFlushArgs flush{};
    BrelRepositoryReleaseArgs release{};
    BrelRepositoryGcArgs gc{};
    EXPECT_EQ(brel_repository_flush(&globals, &flush, BrelCallback{}), c.flush) << c.use_service;
    EXPECT_EQ(brel_repository_release(&globals, &release, BrelCallback{}), c.flush) << c.use_service;
    EXPECT_EQ(brel_repository_gc(&globals, &gc, BrelCallback{}), c.gc) << c.use_service;
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->commands, c.commands) << c.use_service;
  }
  brel::call::set_remote_path(nullptr);
  brel::remote::service_process::reset_use_service();
}

}  // namespace operation_frame_test_cases
