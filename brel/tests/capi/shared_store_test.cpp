// A host runs the shared-store family: create (event 190), info (event 191) and the
// switch for automatic use, against the process's scratch global directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "brel.h"
#include "host.h"

namespace shared_store_test_cases {

namespace {

namespace fs = std::filesystem;
using host::Scratch;
using host::text;

struct Recorder {
  host::Events events;
  std::mutex mutex;
  std::vector<std::string> created;
  struct Info {
    bool use_automatically = false;
    std::vector<std::string> keys;
    std::vector<std::string> paths;
    std::vector<uint8_t> exists;
    bool null_arrays = false;
  };
  std::vector<Info> infos;

  static void record(const BrelEvent* event, void* context) {
    auto* self = static_cast<Recorder*>(context);
    {
      std::lock_guard lock(self->mutex);
      if (event->kind == BREL_EVENT_SHARED_STORE_CREATE) {
        const auto& d = event->data.shared_store_create;
        self->created.emplace_back(d.path.ptr, d.path.len);
      } else if (event->kind == BREL_EVENT_SHARED_STORE_INFO) {
        const auto& d = event->data.shared_store_info;
        Info info;
        info.use_automatically = d.use_automatically != 0;
        info.null_arrays = d.remote_urls.ptr == nullptr && d.paths.ptr == nullptr && d.exists.ptr == nullptr;
        for (uint64_t i = 0; i < d.remote_urls.len; ++i) {
          info.keys.emplace_back(d.remote_urls.ptr[i].ptr, d.remote_urls.ptr[i].len);
          info.paths.emplace_back(d.paths.ptr[i].ptr, d.paths.ptr[i].len);
          info.exists.push_back(d.exists.ptr[i]);
        }
        self->infos.push_back(std::move(info));
      }
    }
    host::Events::record(event, &self->events);
  }
  BrelCallback callback() { return BrelCallback{this, &Recorder::record}; }
};

int32_t create(Recorder& r, const std::string& url, const std::string& path, bool make_default, bool force = false) {
  BrelGlobals globals{};
  globals.force = force ? 1 : 0;
  globals.offline = 1;
  BrelSharedStoreCreateArgs args{};
  args.remote_url = text(url);
  args.path = text(path);
  args.make_default = make_default ? 1 : 0;
  return brel_shared_store_create(&globals, &args, r.callback());
}

Recorder::Info info() {
  Recorder r;
  BrelGlobals globals{};
  BrelSharedStoreInfoArgs args{};
  EXPECT_EQ(brel_shared_store_info(&globals, &args, r.callback()), 0) << r.events.message;
  std::lock_guard lock(r.mutex);
  EXPECT_EQ(r.infos.size(), 1u);
  return r.infos.empty() ? Recorder::Info{} : r.infos[0];
}

int32_t set_use_automatically(bool enabled) {
  Recorder r;
  BrelGlobals globals{};
  BrelSharedStoreSetUseAutomaticallyArgs args{};
  args.enabled = enabled ? 1 : 0;
  return brel_shared_store_set_use_automatically(&globals, &args, r.callback());
}

TEST(SharedStoreCalls, CreateInfoAndUseAutomatically) {
  const fs::path place = Scratch::get().root / "shared_stores";
  const fs::path store = place / "host_1234_team_repo" / "shared_store";
  {
    Recorder r;
    ASSERT_EQ(create(r, "brels://host:1234/team/repo/", place.string(), true), 0) << r.events.message;
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.created, std::vector<std::string>{store.string()});
    // The store event comes before the call's complete and end events.
    const auto& kinds = r.events.kinds;
    auto created_at = std::find(kinds.begin(), kinds.end(), uint32_t{BREL_EVENT_SHARED_STORE_CREATE});
    auto complete_at = std::find(kinds.begin(), kinds.end(), uint32_t{BREL_EVENT_COMPLETE});
    EXPECT_LT(created_at, complete_at);
  }
  EXPECT_TRUE(fs::exists(store / "shared_store.toml"));
  {
    Recorder r;
    EXPECT_EQ(create(r, "brels://host:1234/team/repo/", place.string(), false), -1);
    EXPECT_EQ(r.events.message, "Found existing shared store at " + store.string());
    EXPECT_TRUE(r.created.empty());
  }
  {
    Recorder r;
    EXPECT_EQ(create(r, "brels://host:1234/team/repo/", place.string(), false, true), 0) << r.events.message;
  }

  Recorder::Info listed = info();
  EXPECT_FALSE(listed.use_automatically);
  auto at = std::find(listed.keys.begin(), listed.keys.end(), "host:1234/team/repo");
  ASSERT_NE(at, listed.keys.end());
  const auto i = static_cast<std::size_t>(at - listed.keys.begin());
  EXPECT_EQ(listed.paths[i], store.string());
  EXPECT_EQ(listed.exists[i], 1);

  ASSERT_EQ(set_use_automatically(true), 0);
  EXPECT_TRUE(info().use_automatically);
  ASSERT_EQ(set_use_automatically(false), 0);
  EXPECT_FALSE(info().use_automatically);
}

TEST(SharedStoreCalls, APathWithANulByteIsRefusedAndNothingIsTouched) {
  // The system would act on the text before the NUL: the user's directory.
  const fs::path users = Scratch::get().root / "nul_users_dir";
  fs::create_directories(users / "keep");
  { std::ofstream(users / "keep" / "notes.txt") << "mine"; }
  const std::string with_nul = users.string() + std::string("\0sub", 4);
  for (const bool force : {false, true}) {
    Recorder r;
    EXPECT_EQ(create(r, "brels://host:1234/team/nul/", with_nul, false, force), 3) << force;
    EXPECT_EQ(r.events.message, "invalid arguments: path holds a NUL byte") << force;
    EXPECT_TRUE(r.created.empty());
  }
  Recorder r;
  EXPECT_EQ(create(r, std::string("brels://host:1234/team\0/nul/", 28), users.string(), false, true), 3);
  EXPECT_EQ(r.events.message, "invalid arguments: remote_url holds a NUL byte");
  EXPECT_TRUE(fs::exists(users / "keep" / "notes.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(users), fs::directory_iterator()), 1);
}

TEST(SharedStoreCalls, ARemoteWithoutAKeyIsRefused) {
  // Its directory name would be empty: the store would be the root given, shared by every
  // such remote.
  const fs::path place = Scratch::get().root / "keyless";
  for (const char* url : {"///", "/", ""}) {
    for (const bool with_path : {true, false}) {
      SCOPED_TRACE(std::string(url) + (with_path ? " with path" : ""));
      Recorder r;
      EXPECT_NE(create(r, url, with_path ? place.string() : std::string(), false, true), 0);
      EXPECT_NE(r.events.message.find("names no remote"), std::string::npos) << r.events.message;
      EXPECT_TRUE(r.created.empty());
      EXPECT_FALSE(fs::exists(place / "shared_store"));
    }
  }
}

}  // namespace

}  // namespace shared_store_test_cases
