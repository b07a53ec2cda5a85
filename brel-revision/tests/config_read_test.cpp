// Reading the configuration records from their TOML text: key matching, older key names,
// value kinds, array forms, enumerations, numbers, and where and how failures are shown.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "brel-revision/util/config.h"

namespace config_read_test_cases {

namespace {

namespace config = brel_revision::util::config;
using config::GlobalConfig;
using config::LayerConfig;
using config::RepositoryConfig;
using config::SharedStoreConfig;
using config::SharedStoreRegistry;

enum class Record { Repository, Global, Layer, Registry, SharedStore };

// The rendered failure of reading `text` as the record; empty when it reads.
std::string failure(Record record, std::string_view text) {
  auto render = [](const auto& result) { return result ? std::string() : result.error().render(); };
  switch (record) {
    case Record::Repository: return render(RepositoryConfig::deserialize_toml(text));
    case Record::Global: return render(GlobalConfig::deserialize_toml(text));
    case Record::Layer: return render(LayerConfig::deserialize_toml(text));
    case Record::Registry: return render(SharedStoreRegistry::deserialize_toml(text));
    case Record::SharedStore: return render(SharedStoreConfig::deserialize_toml(text));
  }
  return {};
}

// The last line of a rendered failure: the message.
std::string message_of(const std::string& rendered) {
  std::string_view text = rendered;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto at = text.rfind('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

constexpr const char* kHash = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kId = "00000000000000000000000000000000";

std::string layer_with(std::string_view key, std::string_view value) {
  std::string out = "[[layers]]\n";
  const std::pair<std::string_view, std::string> fields[] = {{"target_path", "\"t\""},
                                                             {"source_path", "\"s\""},
                                                             {"repository", std::string("\"") + kId + "\""},
                                                             {"current", std::string("\"") + kHash + "\""},
                                                             {"staged", std::string("\"") + kHash + "\""}};
  for (const auto& [k, v] : fields) out += std::string(k) + " = " + (k == key ? std::string(value) : v) + "\n";
  return out;
}

TEST(ConfigRead, FailuresNameTheFault) {
  struct Case {
    Record record;
    std::string text;
    std::string message;
  } cases[] = {
      // A key and its older name: the current name is reported, whatever the file order.
      {Record::Repository, "[shared_store_to_use]\n[global_store_to_use]\n", "duplicate field `shared_store_to_use`"},
      {Record::Repository, "[global_store_to_use]\n[shared_store_to_use]\n", "duplicate field `shared_store_to_use`"},
      {Record::Repository, "[shared_store_to_use]\nuse_global_store = true\nuse_shared_store = false\n",
       "duplicate field `use_shared_store`"},
      {Record::Global, "[default_global_stores]\n[default_shared_stores]\n", "duplicate field `default_shared_stores`"},
      {Record::Global, "use_global_store_automatically = true\nuse_shared_store_automatically = true\n",
       "duplicate field `use_shared_store_automatically`"},
      // Required keys.
      {Record::Repository, "[vfs]\n", "missing field `vfs_type`"},
      {Record::Layer, "", "missing field `layers`"},
      {Record::Registry, "", "missing field `entries`"},
      {Record::Registry, "[[entries]]\npath = \"p\"\n", "missing field `remote_url`"},
      {Record::Global, "[default_shared_stores.a]\nother = 1\n", "missing field `path_to_store`"},
      {Record::Layer, "[[layers]]\nsource_path = \"s\"\n", "missing field `target_path`"},
      // Value kinds.
      {Record::Repository, "remote_url = 1\n", "invalid type: integer `1`, expected a string"},
      {Record::Repository, "identity = true\n", "invalid type: boolean `true`, expected a string"},
      {Record::Repository, "[file]\ndirect_write = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {Record::Repository, "store = \"big\"\n", "invalid type: string \"big\", expected struct StoreConfig"},
      {Record::Repository, "file = 1.5\n", "invalid type: floating point `1.5`, expected struct FileConfig"},
      {Record::Repository, "vfs = false\n", "invalid type: boolean `false`, expected struct VfsConfig"},
      {Record::Global, "service = \"x\"\n", "invalid type: string \"x\", expected struct ServiceConfig"},
      {Record::Global, "[default_shared_stores]\na = \"/p\"\n",
       "invalid type: string \"/p\", expected struct DefaultSharedStoreConfigValue"},
      {Record::Global, "default_shared_stores = []\n", "invalid type: sequence, expected a map"},
      {Record::Global, "default_shared_stores = 2024-01-02\n",
       "invalid type: string \"2024-01-02\", expected struct DefaultSharedStoreConfigValue"},
      {Record::Global, "[service]\nexecutable = 2024-01-02T03:04:05Z\n", "invalid type: map, expected a string"},
      {Record::Layer, "[layers]\n", "invalid type: map, expected a sequence"},
      // Numbers.
      {Record::Repository, "[store]\nmax_capacity = -1\n", "invalid value: integer `-1`, expected usize"},
      {Record::Repository, "[store]\nmax_capacity = 1.0\n", "invalid type: floating point `1.0`, expected usize"},
      {Record::Repository, "[store]\nmax_capacity = \"1\"\n", "invalid type: string \"1\", expected usize"},
      {Record::Repository, "[store]\nmax_size = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as i128, expected usize"},
      {Record::Repository, "[store]\nmax_size = -9223372036854775809\n",
       "invalid type: integer `-9223372036854775809` as i128, expected usize"},
      {Record::Repository, "[store]\nmax_size = 170141183460469231731687303715884105728\n",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected usize"},
      {Record::Repository, "[store]\nmax_size = 0x1_0000_0000_0000_0000\n",
       "invalid type: integer `18446744073709551616` as i128, expected usize"},
      // A number no conversion holds fails even under a key nobody reads.
      {Record::Repository, "[unknown]\nbig = 340282366920938463463374607431768211456\n", "integer number overflowed"},
      {Record::Global, "x = [[1e999]]\n", "floating-point number overflowed"},
      {Record::Repository, "remote_url = -170141183460469231731687303715884105729\n", "integer number overflowed"},
      // Array forms.
      {Record::Repository, "store = [1, 2]\n", "invalid length 2, expected struct StoreConfig with 5 elements"},
      {Record::Repository, "vfs = []\n", "invalid length 0, expected struct VfsConfig with 1 element"},
      {Record::Repository, "shared_store_to_use = [true]\n",
       "invalid length 1, expected struct SharedStoreToUseConfig with 2 elements"},
      {Record::Global, "default_shared_stores = { a = [] }\n",
       "invalid length 0, expected struct DefaultSharedStoreConfigValue with 1 element"},
      {Record::Layer, "layers = [[\"t\", \"s\", \"" + std::string(kId) + "\", \"m\", \"" + kHash + "\"]]\n",
       "invalid length 5, expected struct Layer with 6 elements"},
      {Record::Registry, "entries = [[\"r\"]]\n", "invalid length 1, expected struct SharedStoreRegistryEntry with 2 elements"},
      // The enumeration.
      {Record::Repository, "[vfs]\nvfs_type = \"zuvi\"\n", "unknown variant `zuvi`, expected `None` or `Zuvi`"},
      {Record::Repository, "[vfs]\nvfs_type = 1\n", "wanted string or table"},
      {Record::Repository, "[vfs]\nvfs_type = 2024-01-02\n", "wanted string or table"},
      {Record::Repository, "[vfs]\nvfs_type = {}\n", "wanted exactly 1 element, found 0 elements"},
      {Record::Repository, "[vfs]\nvfs_type = { None = {}, Zuvi = {} }\n", "wanted exactly 1 element, more than 1 element"},
      {Record::Repository, "[vfs]\nvfs_type = { Other = {} }\n", "unknown variant `Other`, expected `None` or `Zuvi`"},
      {Record::Repository, "[vfs]\nvfs_type = { Zuvi = { a = 1 } }\n", "expected empty table"},
      {Record::Repository, "[vfs]\nvfs_type = { Zuvi = [1] }\n", "expected empty array"},
      {Record::Repository, "[vfs]\nvfs_type = { Zuvi = \"x\" }\n", "expected table, found string"},
      // Hexadecimal fields.
      {Record::Layer, layer_with("repository", "\"0000000000000000000000000000000\""), "Odd number of digits"},
      {Record::Layer, layer_with("repository", "\"000000000000000000000000000000\""), "Invalid string length"},
      {Record::Layer, layer_with("repository", "\"z0000000000000000000000000000000\""),
       "Invalid character 'z' at position 0"},
      {Record::Layer, layer_with("current", std::string("\"") + std::string(62, '0') + "0g\""),
       "Invalid character 'g' at position 63"},
      {Record::Layer, layer_with("repository", "5"), "invalid type: integer `5`, expected a hex string or byte buffer"},
      {Record::Layer, layer_with("staged", std::string("\"") + kId + "\""), "Invalid string length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string rendered = failure(c.record, c.text);
    ASSERT_FALSE(rendered.empty());
    EXPECT_EQ(message_of(rendered), c.message) << rendered;
  }
}

TEST(ConfigRead, FailureQuotesTheLineWithCaretsUnderTheValue) {
  struct Case {
    std::string text;
    std::string rendered;
  } cases[] = {
      {"remote_url = \"x\"\n[store]\nmax_size = \"big\"\n",
       "TOML parse error at line 3, column 12\n"
       "  |\n"
       "3 | max_size = \"big\"\n"
       "  |            ^^^^^\n"
       "invalid type: string \"big\", expected usize\n"},
      // Columns count characters, not bytes; the gutter grows with the line number.
      {"\n\n\n\n\n\n\n\n\n[file]\nflush_write = 12\n",
       "TOML parse error at line 11, column 15\n"
       "   |\n"
       "11 | flush_write = 12\n"
       "   |               ^^\n"
       "invalid type: integer `12`, expected a boolean\n"},
      {"[store]\nother = \"\xC3\xA9\"\nmax_size = { a = 1 }\n",
       "TOML parse error at line 3, column 12\n"
       "  |\n"
       "3 | max_size = { a = 1 }\n"
       "  |            ^^^^^^^^^\n"
       "invalid type: map, expected usize\n"},
      {"store = { other = \"\xC3\xA9\xC3\xA9\", max_size = true }\n",
       "TOML parse error at line 1, column 36\n"
       "  |\n"
       "1 | store = { other = \"\xC3\xA9\xC3\xA9\", max_size = true }\n"
       "  |                                    ^^^^\n"
       "invalid type: boolean `true`, expected usize\n"},
      // A failure without a value of its own is placed at the table being read.
      {"[vfs]\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [vfs]\n"
       "  | ^^^^^\n"
       "missing field `vfs_type`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string rendered = failure(Record::Repository, c.text);
    EXPECT_EQ(rendered, c.rendered);
  }
}

TEST(ConfigRead, FailureWithoutItsDocumentNamesTheKeyPath) {
  auto read = RepositoryConfig::deserialize_toml("[store]\nmax_size = true\n");
  ASSERT_FALSE(read);
  auto error = read.error();
  EXPECT_EQ(error.path, (std::vector<std::string>{"store", "max_size"}));
  error.document.clear();
  EXPECT_EQ(error.render(), "invalid type: boolean `true`, expected usize\nin `store.max_size`\n");
  error.path.clear();
  EXPECT_EQ(error.render(), "invalid type: boolean `true`, expected usize\n");
}

TEST(ConfigRead, RepositoryRecords) {
  struct Case {
    std::string text;
    RepositoryConfig expected;
  };
  const config::StoreConfig all_numbers{1, 2, 3, 4, true};
  const Case cases[] = {
      {"", {}},
      // Keys nobody declares, and keys that differ only in case, are skipped.
      {"Remote_URL = \"x\"\nextra = { a = [1, \"b\", 1979-05-27] }\n[other.table]\nv = 1.5\n", {}},
      {"remote_url = \"\"\n", {.remote_url = ""}},
      {"[global_store_to_use]\nuse_global_store = true\nglobal_store_path = \"/s\"\n",
       {.shared_store_to_use = config::SharedStoreToUseConfig{true, "/s"}}},
      {"[shared_store_to_use]\nuse_shared_store = true\nshared_store_path = \"/s\"\n",
       {.shared_store_to_use = config::SharedStoreToUseConfig{true, "/s"}}},
      {"[store]\nmax_capacity = 1\neviction_delay = 2\nmax_size = 3\ncompaction_delay = 4\nverify_write = true\n",
       {.store = all_numbers}},
      {"store = [1, 2, 3, 4, true]\n", {.store = all_numbers}},
      {"store = [1, 2, 3, 4, true, \"ignored\", 5]\n", {.store = all_numbers}},
      {"[store]\nverify_write = false\n", {.store = config::StoreConfig{.verify_write = false}}},
      {"[store]\nmax_capacity = 0\nmax_size = 18446744073709551615\n",
       {.store = config::StoreConfig{.max_capacity = 0, .max_size = 18446744073709551615u}}},
      // A datetime where a record is expected reads as that record with nothing in it.
      {"store = 1979-05-27T07:32:00Z\n", {.store = config::StoreConfig{}}},
      {"[file]\n", {.file = config::FileConfig{}}},
      {"[vfs]\nvfs_type = \"Zuvi\"\n", {.vfs = config::VfsConfig{config::VfsType::Zuvi}}},
      {"[vfs]\nvfs_type = { Zuvi = {} }\n", {.vfs = config::VfsConfig{config::VfsType::Zuvi}}},
      {"[vfs]\nvfs_type = { None = [] }\n", {.vfs = config::VfsConfig{config::VfsType::None}}},
      {"vfs = [\"Zuvi\"]\n", {.vfs = config::VfsConfig{config::VfsType::Zuvi}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = RepositoryConfig::deserialize_toml(c.text);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_TRUE(*read == c.expected);
  }
}

TEST(ConfigRead, GlobalRecords) {
  struct Case {
    std::string text;
    GlobalConfig expected;
  };
  const Case cases[] = {
      {"", {}},
      {"[default_global_stores.\"host/repo\"]\npath_to_store = \"/a\"\nextra = 1\n",
       {.default_shared_stores = {{"host/repo", {"/a"}}}}},
      {"[service]\nuse_automatically = true\n", {.service = {.use_automatically = true}}},
      {"service = []\n", {}},
      {"service = [\"/bin/x\"]\n", {.service = {.executable = "/bin/x"}}},
      {"service = [\"/bin/x\", false]\n", {.service = {"/bin/x", false}}},
      {"use_global_store_automatically = false\n", {.use_shared_store_automatically = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = GlobalConfig::deserialize_toml(c.text);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_TRUE(*read == c.expected);
  }
  // Map entries come out in byte order of their keys.
  auto read = GlobalConfig::deserialize_toml(
      "[default_shared_stores]\nb = { path_to_store = \"2\" }\nB = { path_to_store = \"1\" }\na = { path_to_store = \"3\" }\n");
  ASSERT_TRUE(read);
  std::string keys;
  for (const auto& [key, value] : read->default_shared_stores) keys += key;
  EXPECT_EQ(keys, "Bab");
}

TEST(ConfigRead, LayersRegistryAndSharedStore) {
  auto layers = LayerConfig::deserialize_toml(
      "[[layers]]\ntarget_path = \"t\"\nsource_path = \"s\"\nrepository = \"000102030405060708090A0B0C0D0E0F\"\n"
      "metadata = \"\"\ncurrent = \"" + std::string(64, 'F') + "\"\nstaged = \"" + std::string(kHash) + "\"\n"
      "[[layers]]\ntarget_path = \"t2\"\nsource_path = \"s2\"\nrepository = \"" + kId + "\"\ncurrent = \"" + kHash +
      "\"\nstaged = \"" + kHash + "\"\nunknown = 1\n");
  ASSERT_TRUE(layers) << layers.error().render();
  ASSERT_EQ(layers->layers.size(), 2u);
  EXPECT_EQ(layers->layers[0].metadata, std::optional<std::string>(""));
  EXPECT_EQ(layers->layers[0].repository[10], 0x0A);
  EXPECT_EQ(layers->layers[0].current[31], 0xFF);
  EXPECT_EQ(layers->layers[1].target_path, "t2");
  EXPECT_FALSE(layers->layers[1].metadata);

  auto empty_layers = LayerConfig::deserialize_toml("layers = []\n");
  ASSERT_TRUE(empty_layers);
  EXPECT_TRUE(empty_layers->layers.empty());

  auto registry = SharedStoreRegistry::deserialize_toml(
      "entries = [{ remote_url = \"r1\", path = \"p1\" }, [\"r2\", \"p2\", \"ignored\"]]\n");
  ASSERT_TRUE(registry) << registry.error().render();
  EXPECT_TRUE(registry->entries == (std::vector<config::SharedStoreRegistryEntry>{{"r1", "p1"}, {"r2", "p2"}}));

  auto shared = SharedStoreConfig::deserialize_toml("");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(*shared == SharedStoreConfig{});
  shared = SharedStoreConfig::deserialize_toml("remote_url = \"r\"\n[store_config]\nmax_size = 7\n");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->store_config->max_size, 7u);
}

// The parser on its own: documents every TOML writer may produce, and documents TOML forbids.
TEST(ConfigRead, TomlSyntax) {
  const char* valid[] = {
      "# comment only\n",
      "remote_url = 'literal \\ string' # trailing comment\n",
      "remote_url = \"\"\"\nmulti\\\n   line\"\"\"\n",
      "remote_url = '''\nraw ''line'' '''\n",
      "remote_url = \"\\u00e9\\U0001F600\\x41\\e\"\n",
      "\"quoted key\" = 1\n'literal key' = 2\na . b . c = 3\n",
      "a = [\n  1, # one\n  2,\n]\n",
      "a = { b = 1,\n  c = [2],\n}\n",
      "a = 0xDEAD_beef\nb = 0o755\nc = 0b1010\nd = +1_000\ne = -0\n",
      "a = 1e10\nb = -1.5E-3\nc = inf\nd = -nan\ne = 6.626e-34\n",
      "a = 1979-05-27T07:32:00Z\nb = 1979-05-27 07:32:00.999-07:00\nc = 1979-05-27\nd = 07:32\ne = 07:32:00.5\n",
      "a = true\r\nb = false\r\n",
      "[a.b]\n[a]\nc = 1\n",
      "[[x]]\n[x.y]\nz = 1\n[[x]]\n[x.y]\nz = 2\n",
      "[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true\n",
      "[store]\nmax_size = 1\n",
  };
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    auto parsed = brel_revision::util::toml_doc::parse(text);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  }
  const char* invalid[] = {
      "a = 1\na = 2\n",                          // key written twice
      "[a]\n[a]\n",                              // table defined twice
      "a = {}\n[a]\n",                           // inline table reopened
      "a = { b = 1 }\na.c = 2\n",                // inline table extended
      "[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n",        // header-made table extended by dotted keys
      "[fruit]\napple.color = 'red'\n[fruit.apple]\n",
      "a = [1]\n[[a]]\n",                        // static array appended
      "a = \"unclosed\n",
      "a = 'no\nnewline'\n",
      "a = \"\\q\"\n",                           // unknown escape
      "a = \"\\uD800\"\n",                       // surrogate
      "a = 01\n",                                // leading zero
      "a = 1__0\n",
      "a = 0x\n",
      "a = +0x10\n",
      "a = 1.\n",
      "a = .5\n",
      "a = 1979-02-30\n",
      "a = 24:00\n",
      "a = tru\n",
      "a =\n",
      "a = 1 b = 2\n",
      "a = [1 2]\n",
      "a = [1,\n",
      "= 1\n",
      "a.\"b\n",
      "[a\n",
      "a = \"tab\tok\" # bell \x07\n",
      "a = \"\x01\"\n",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    auto parsed = brel_revision::util::toml_doc::parse(text);
    EXPECT_FALSE(parsed);
    // Syntax errors use the same layout.
    if (!parsed) {
      auto error = parsed.error();
      error.document = text;
      EXPECT_EQ(error.render().rfind("TOML parse error at line ", 0), 0u);
    }
  }
  // Values as read: escapes decoded, the line after an opening triple quote trimmed.
  auto parsed = brel_revision::util::toml_doc::parse(
      "a = \"\\u00e9\\x41\\t\"\nb = \"\"\"\nx\\\n    y\"\"\"\"\"\nc = '''\nz'''\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("a")->text, "\xC3\xA9" "A\t");
  EXPECT_EQ(parsed->find("b")->text, "xy\"\"");
  EXPECT_EQ(parsed->find("c")->text, "z");
}

// Every kind of nesting is bounded (128 levels): dotted keys, table headers, arrays of
// tables, inline tables and arrays. A document past the bound is refused with the error
// placed at the part that goes too deep, instead of a tree whose depth would exhaust the
// stack of every walk over it.
TEST(ConfigRead, NestingIsBoundedWhateverItsKind) {
  auto parts = [](std::size_t n, const std::string& sep) {
    std::string out = "a";
    for (std::size_t i = 1; i < n; ++i) out += sep + "a";
    return out;
  };
  auto wrapped = [](std::size_t n, const std::string& open, const std::string& inner, const std::string& close) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < n; ++i) out += close;
    return out;
  };
  struct Case {
    std::string text;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {parts(129, ".") + " = 1\n", true, ""},
      {parts(130, ".") + " = 1\n", false, "keys are nested too deeply"},
      {parts(20000, ".") + " = 1\n", false, "keys are nested too deeply"},
      {"[" + parts(128, ".") + "]\n", true, ""},
      {"[" + parts(129, ".") + "]\n", false, "tables are nested too deeply"},
      {"[" + parts(20000, ".") + "]\n", false, "tables are nested too deeply"},
      {"[[" + parts(128, ".") + "]]\n", false, "tables are nested too deeply"},
      // Under a header, dotted keys go on from the header's level.
      {"[" + parts(100, ".") + "]\n" + parts(40, ".") + " = 1\n", false, "keys are nested too deeply"},
      {"a = " + wrapped(200, "{b = ", "1", "}") + "\n", false, "values are nested too deeply"},
      {"a = " + wrapped(100, "{b.c = ", "1", "}") + "\n", false, "keys are nested too deeply"},
      {"a = " + wrapped(200, "[", "1", "]") + "\n", false, "values are nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = brel_revision::util::toml_doc::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      EXPECT_EQ(parsed.error().message, c.message);
      ASSERT_TRUE(parsed.error().span);
      EXPECT_LT(parsed.error().span->begin, c.text.size());
    }
  }
}

}  // namespace

}  // namespace config_read_test_cases
