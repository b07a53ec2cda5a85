// Writing the configuration records: the fixed layout, and that what is written reads
// back as the same record.
#include <gtest/gtest.h>

#include <string>

#include "brel-revision/util/config.h"

namespace config_write_test_cases {

namespace {

namespace config = brel_revision::util::config;

config::Layer layer(std::string target, std::optional<std::string> metadata) {
  config::Layer out;
  out.target_path = std::move(target);
  out.source_path = "src";
  out.repository[0] = 0xAB;
  out.metadata = std::move(metadata);
  out.current[31] = 0x01;
  return out;
}

const std::string kZeros64(64, '0');

TEST(ConfigWrite, Layout) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty repository", config::RepositoryConfig{}.serialize_toml(), ""},
      {"repository root line then store",
       config::RepositoryConfig{.remote_url = "r", .store = config::StoreConfig{.max_capacity = 5}}.serialize_toml(),
       "remote_url = \"r\"\n\n[store]\nmax_capacity = 5\n"},
      {"repository in field order, empty tables as bare headers",
       config::RepositoryConfig{.remote_url = "r",
                                .identity = "me",
                                .shared_store_to_use = config::SharedStoreToUseConfig{true, "/s"},
                                .store = config::StoreConfig{1, 2, 18446744073709551615u, 4, false},
                                .file = config::FileConfig{},
                                .vfs = config::VfsConfig{config::VfsType::Zuvi}}
           .serialize_toml(),
       "remote_url = \"r\"\nidentity = \"me\"\n\n[shared_store_to_use]\nuse_shared_store = true\n"
       "shared_store_path = \"/s\"\n\n[store]\nmax_capacity = 1\neviction_delay = 2\nmax_size = 18446744073709551615\n"
       "compaction_delay = 4\nverify_write = false\n\n[file]\n\n[vfs]\nvfs_type = \"Zuvi\"\n"},
      {"vfs None", config::RepositoryConfig{.vfs = config::VfsConfig{}}.serialize_toml(), "[vfs]\nvfs_type = \"None\"\n"},
      {"empty global", config::GlobalConfig{}.serialize_toml(), "[default_shared_stores]\n\n[service]\n"},
      {"global with only the automatic flag",
       config::GlobalConfig{.use_shared_store_automatically = true}.serialize_toml(),
       "use_shared_store_automatically = true\n\n[default_shared_stores]\n\n[service]\n"},
      {"global map entries in key order, quoted when not bare",
       config::GlobalConfig{.default_shared_stores = {{"b", {"/b"}}, {"host:1/a", {"/a"}}},
                            .service = {"/bin/x", true}}
           .serialize_toml(),
       "[default_shared_stores.b]\npath_to_store = \"/b\"\n\n[default_shared_stores.\"host:1/a\"]\n"
       "path_to_store = \"/a\"\n\n[service]\nexecutable = \"/bin/x\"\nuse_automatically = true\n"},
      {"no layers", config::LayerConfig{}.serialize_toml(), "layers = []\n"},
      {"two layers in order",
       config::LayerConfig{{layer("a", std::nullopt), layer("b", "")}}.serialize_toml(),
       "[[layers]]\ntarget_path = \"a\"\nsource_path = \"src\"\nrepository = \"ab000000000000000000000000000000\"\n"
       "current = \"" + kZeros64.substr(2) + "01\"\nstaged = \"" + kZeros64 + "\"\n\n"
       "[[layers]]\ntarget_path = \"b\"\nsource_path = \"src\"\nrepository = \"ab000000000000000000000000000000\"\n"
       "metadata = \"\"\ncurrent = \"" + kZeros64.substr(2) + "01\"\nstaged = \"" + kZeros64 + "\"\n"},
      {"no registry entries", config::SharedStoreRegistry{}.serialize_toml(), "entries = []\n"},
      {"registry entries",
       config::SharedStoreRegistry{{{"r1", "p1"}, {"r2", "p2"}}}.serialize_toml(),
       "[[entries]]\nremote_url = \"r1\"\npath = \"p1\"\n\n[[entries]]\nremote_url = \"r2\"\npath = \"p2\"\n"},
      {"shared store", config::SharedStoreConfig{"r", config::StoreConfig{.verify_write = true}}.serialize_toml(),
       "remote_url = \"r\"\n\n[store_config]\nverify_write = true\n"},
      {"empty shared store", config::SharedStoreConfig{}.serialize_toml(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

template <typename T>
void expect_round_trip(const T& record) {
  const std::string text = record.serialize_toml();
  SCOPED_TRACE(text);
  auto read = T::deserialize_toml(text);
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_TRUE(*read == record);
}

TEST(ConfigWrite, WhatIsWrittenReadsBack) {
  const std::string awkward = "quote \" backslash \\ tab \t newline \n bell \x07 del \x7F \xC3\xA9";
  expect_round_trip(config::RepositoryConfig{});
  expect_round_trip(config::RepositoryConfig{.remote_url = awkward,
                                             .identity = "",
                                             .shared_store_to_use = config::SharedStoreToUseConfig{},
                                             .store = config::StoreConfig{0, 9223372036854775808u, 18446744073709551615u,
                                                                          std::nullopt, true},
                                             .file = config::FileConfig{true, false},
                                             .vfs = config::VfsConfig{config::VfsType::None}});
  expect_round_trip(config::GlobalConfig{});
  expect_round_trip(config::GlobalConfig{.default_shared_stores = {{"", {"/e"}}, {awkward, {awkward}}, {"a.b", {"/d"}}},
                                         .use_shared_store_automatically = false,
                                         .service = {awkward, false}});
  expect_round_trip(config::LayerConfig{});
  expect_round_trip(config::LayerConfig{{layer("a", awkward), layer("", std::nullopt)}});
  expect_round_trip(config::SharedStoreRegistry{});
  expect_round_trip(config::SharedStoreRegistry{{{awkward, ""}}});
  expect_round_trip(config::SharedStoreConfig{awkward, config::StoreConfig{}});
}

TEST(ConfigWrite, OlderNamesAndUnknownKeysAreNotWrittenBack) {
  auto repository = config::RepositoryConfig::deserialize_toml(
      "kept_by_nobody = 1\n[global_store_to_use]\nuse_global_store = true\nglobal_store_path = \"/s\"\n");
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->serialize_toml(), "[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"/s\"\n");

  auto global = config::GlobalConfig::deserialize_toml(
      "use_global_store_automatically = true\n[default_global_stores.h]\npath_to_store = \"/p\"\nnote = \"x\"\n");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->serialize_toml(),
            "use_shared_store_automatically = true\n\n[default_shared_stores.h]\npath_to_store = \"/p\"\n\n[service]\n");

  // Upper-case hexadecimal is read and written back in lower case.
  auto layers = config::LayerConfig::deserialize_toml(
      "[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"ABCDEF00000000000000000000000000\"\n"
      "current = \"" + std::string(64, 'A') + "\"\nstaged = \"" + kZeros64 + "\"\nextra = true\n");
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->serialize_toml(), "[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\n"
                                      "repository = \"abcdef00000000000000000000000000\"\n"
                                      "current = \"" + std::string(64, 'a') + "\"\nstaged = \"" + kZeros64 + "\"\n");
}

}  // namespace

}  // namespace config_write_test_cases
