// Finding the on-disk spelling of a path whose letter case may differ from the disk's, on
// a file system that tells case apart (so two spellings can exist side by side).
#include "brel-revision/fs/case_variation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brel-base/test_support/files.h"
#include "brel-base/test_support/run.h"
#include "brel-base/test_support/temp_dir.h"

namespace fs_case_variation_test_cases {

namespace {

namespace bfs = brel_revision::fs;
namespace stdfs = std::filesystem;
using brel_base::test_support::run;
using brel_base::test_support::TempDir;
using brel_base::test_support::write_text;
using brel_io::ErrorKind;
using brel_revision::util::path::SharedNodePath;

struct Disk {
  TempDir dir{"case-variation"};
  bfs::FilesystemProvider provider{bfs::FilesystemProvider::OperatingSystem{dir.path()}};

  explicit Disk(std::vector<std::string> files) {
    for (const auto& f : files) {
      const auto p = dir.path() / f;
      stdfs::create_directories(p.parent_path());
      if (f.back() == '/') continue;
      write_text(p, "x");
    }
  }
  brel_io::IoResult<SharedNodePath> find(std::string_view path, std::string base = "",
                                         const bfs::KnownPaths* known = nullptr) {
    return run(bfs::find_case_variation(provider, std::move(base), SharedNodePath::from_text(path), known));
  }
};

TEST(FsCaseVariation, Finds) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* base;
    const char* find;
    const char* found;  // nullptr: fails
    ErrorKind kind = ErrorKind::Other;
    const char* message = "";
  } cases[] = {
      {"exact spelling", {"Docs/Readme.md"}, "", "Docs/Readme.md", "Docs/Readme.md"},
      {"one variant per component", {"docs/README.md"}, "", "Docs/Readme.md", "docs/README.md"},
      {"empty path", {"a"}, "", "", ""},
      {"below a base", {"a/b/C/d"}, "a/b", "c/D", "C/d"},
      // An exact name wins even with a case variant beside it.
      {"exact beside a variant", {"x/readme", "x/README"}, "", "x/README", "x/README"},
      {"exact directory beside a variant", {"src/main.c", "SRC/main.c"}, "", "src/main.c", "src/main.c"},
      {"only one directory variant holds the rest", {"Src/", "SRC/main.c"}, "", "src/main.c", "SRC/main.c"},
      {"both directory variants hold the rest",
       {"Src/main.c", "SRC/main.c"},
       "",
       "src/main.c",
       nullptr,
       ErrorKind::Other,
       "Ambiguous case variations found for path src/main.c"},
      {"two variants of the last component",
       {"d/readme.md", "d/README.md"},
       "",
       "d/Readme.md",
       nullptr,
       ErrorKind::Other,
       "Ambiguous case variations for path d/Readme.md"},
      {"no candidate", {"a/b"}, "", "a/c", nullptr, ErrorKind::NotFound, "Matching file not found"},
      {"no directory variant holds the rest",
       {"Src/", "SRC/"},
       "",
       "src/main.c",
       nullptr,
       ErrorKind::NotFound,
       "Matching file not found"},
      {"missing directory", {"a"}, "", "b/c", nullptr, ErrorKind::NotFound, "Matching file not found"},
      {"listing a file", {"a"}, "", "a/B", nullptr, ErrorKind::Other,
       "Failed to read the directory for case variations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk(c.files);
    auto r = disk.find(c.find, c.base);
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->as_str(), c.found);
    } else {
      ASSERT_FALSE(r.has_value()) << r->as_str();
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// A directory reached through a link lies outside the working tree: it is not listed.
TEST(FsCaseVariation, DoesNotListThroughALink) {
  Disk disk({"real/File.txt"});
  stdfs::create_directory_symlink(disk.dir.path() / "real", disk.dir.path() / "via");
  auto r = disk.find("via/file.txt");
  ASSERT_FALSE(r.has_value()) << r->as_str();
  EXPECT_EQ(r.error().message(), "Failed to read the directory for case variations");
}

TEST(FsCaseVariation, StartsFromTheLongestKnownPrefix) {
  // The known spelling is taken as it is: nothing under "A/B" exists on disk, so a lookup
  // that ignored the map would fail.
  Disk disk({"a/b/c"});
  bfs::KnownPaths known{{"A/B", "a/b"}, {"A", "a"}};
  auto r = disk.find("A/B/C", "", &known);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->as_str(), "a/b/c");
  known.emplace("A/B/C", "a/b/c");
  EXPECT_EQ(disk.find("A/B/C", "", &known)->as_str(), "a/b/c");
}

TEST(FsCaseVariation, KnownPathMap) {
  const bfs::KnownPaths empty;
  EXPECT_FALSE(bfs::nearest_known_ancestor(empty, "x/y"));
  const bfs::KnownPaths known{{"x", "X"}, {"x/y/z", "X/Y/Z"}};
  struct Case {
    const char* path;
    std::optional<std::pair<std::size_t, std::string>> expected;
  } cases[] = {
      {"x/y", std::pair<std::size_t, std::string>{1, "X"}},
      {"x/y/z/w", std::pair<std::size_t, std::string>{3, "X/Y/Z"}},
      {"xy", std::nullopt},
      {"y/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bfs::nearest_known_ancestor(known, c.path), c.expected) << c.path;

  bfs::KnownPaths map{{"a", "old"}};
  bfs::record_known_path(std::nullopt, map);
  EXPECT_EQ(map.size(), 1u);
  bfs::record_known_path(std::pair<std::string, std::string>{"a", "A"}, map);
  EXPECT_EQ(map.at("a"), "A");
}

TEST(FsCaseVariation, ListingComparesFullUnicodeCase) {
  Disk disk({"d/ÄRGER.txt", "d/other"});
  auto r = run(disk.provider.case_variations(SharedNodePath::from_text("d"), "ärger.TXT"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"ÄRGER.txt"});

  // An entry spelled exactly as asked is the only answer, wherever the listing puts it.
  Disk both({"e/readme", "e/README", "e/ReadMe"});
  auto exact = run(both.provider.case_variations(SharedNodePath::from_text("e"), "README"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, std::vector<std::string>{"README"});
}

}  // namespace

}  // namespace fs_case_variation_test_cases
