// Walking a branch's history backwards: the start revision, the step answers and the
// limit, the number search, and fetching missing history from the server.
#include <gmock/gmock.h>

#include "find_test_util.h"

namespace find_test_cases {

namespace {

using namespace find_test;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string internal_text(const es::Traced<es::FindError>& e) { return e.to_string(); }

TEST(FindRevision, StepAnswersAndLimit) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> limit;
    int match_at;  // visit (1-based) that matches; 0 never
    int stop_at;   // visit that stops; 0 never
    std::optional<int> found;  // index of the matching revision counted from the head
    const char* error;
    const char* last_log;
  };
  // A history of five revisions; the walk starts at the head.
  const std::vector<Row> rows = {
      {"match on the start", std::nullopt, 1, 0, 0, nullptr, "after 1 iterations"},
      {"match further down", std::nullopt, 4, 0, 3, nullptr, "after 4 iterations"},
      {"never matches", std::nullopt, 0, 0, std::nullopt, "no revision found",
       "Found NO matching revision after 5 iterations"},
      {"stop on the first", std::nullopt, 0, 1, std::nullopt, "no revision found",
       "Found NO matching revision after 1 iterations"},
      {"limit 2, third visit fails", 2, 0, 0, std::nullopt, "search limit reached", nullptr},
      {"limit 3, match at the third", 3, 3, 0, 2, nullptr, "after 3 iterations"},
      {"limit 3, match at the fourth", 3, 4, 0, std::nullopt, "search limit reached", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    auto history = f.line(Hash{}, 1, 5);
    std::vector<Hash> newest_first(history.rbegin(), history.rend());
    BranchLog log(2, "brel_revision::find");
    int visits = 0;
    std::vector<Hash> visited;
    fd::Search search;
    search.start = newest_first[0];
    search.limit = row.limit;
    auto found = run(fd::find_revision(f.access(), search,
                                       [&](const Hash& h, const st::State&, const brel_revision::metadata::Metadata*) {
                                         ++visits;
                                         visited.push_back(h);
                                         if (visits == row.match_at) return fd::Step::Match;
                                         if (visits == row.stop_at) return fd::Step::Stop;
                                         return fd::Step::Continue;
                                       }));
    if (row.found) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, newest_first[static_cast<std::size_t>(*row.found)]);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().code(), -1);
      EXPECT_THAT(internal_text(found.error()), HasSubstr(row.error));
    }
    // Visits go down first parents in order.
    for (std::size_t i = 0; i < visited.size(); ++i) EXPECT_EQ(visited[i], newest_first[i]);
    if (row.limit) {
      EXPECT_LE(visits, static_cast<int>(*row.limit));
    }
    const auto lines = log.take();
    if (row.last_log) {
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines.back(), HasSubstr(row.last_log));
    }
    if (row.stop_at) {
      EXPECT_THAT(lines, Contains("\tRevision " + fd::hash_text(newest_first[0]) + " does not match, abort search"));
    }
  }
}

TEST(FindRevision, StartRevision) {
  enum class Server { None, Answers, Fails };
  struct Row {
    const char* name;
    Server server;
    bool remote_allowed;
    bool local_head;
    bool head_load_fails;  // the head record cannot be read (not a missing record)
    const char* expect;    // "server", "local", "none" or an error text
  };
  const std::vector<Row> rows = {
      {"offline, no local head: nothing, no server", Server::Answers, false, false, false, "none"},
      {"offline uses the local head", Server::Answers, false, true, false, "local"},
      {"online asks the server first", Server::Answers, true, true, false, "server"},
      {"server fails: local head", Server::Fails, true, true, false, "local"},
      {"no server: local head", Server::None, true, true, false, "local"},
      {"head unreadable fails the search", Server::Fails, true, true, true, "loading branch latest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    if (row.server != Server::None) f.with_client();
    auto history = f.line(Hash{}, 1, 3);
    if (f.client) {
      f.client->latest_of[kBranch] = history[2];
      if (row.server == Server::Fails) f.client->failure = es::Traced<es::TransportError>::make(es::Disconnected{});
    }
    const Hash local = f.commit(9, history[2], 0, false);
    if (row.local_head) f.put(br::kHead, local);
    if (row.head_load_fails) f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
    BranchLog log(2, "brel_revision::find");
    fd::Search search;
    search.branch = kBranch;
    search.remote_allowed = row.remote_allowed;
    auto found = run(fd::find_revision(f.access(), search,
                                       [](const Hash&, const st::State&, const brel_revision::metadata::Metadata*) {
                                         return fd::Step::Match;
                                       }));
    const std::string expect = row.expect;
    if (expect == "server" || expect == "local") {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, expect == "server" ? history[2] : local);
    } else if (expect == "none") {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().to_string(), HasSubstr("no revision found"));
      EXPECT_THAT(log.take(), Contains("Find start revision " + std::string(64, '0')));
      EXPECT_THAT(log.take(), Contains("Found NO matching revision after 0 iterations"));
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(newest_frame(found), expect);
    }
    if (f.client && !row.remote_allowed) {
      EXPECT_EQ(f.client->latest_calls, 0);
      EXPECT_EQ(f.client->list_calls, 0);
    }
  }
}

TEST(FindRevision, MissingStatesComeFromTheServerInOneBatch) {
  HistoryFixture f;
  f.with_client();
  auto base = f.line(Hash{}, 1, 2);
  auto top = f.line(base.back(), 3, 6, HistoryFixture::Where::ServerOnly);
  auto found = run(fd::find_revision_by_number(f.access(), kBranch, top.back(), 2));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, base[1]);
  EXPECT_EQ(f.client->list_calls, 1);
  for (const Hash& h : top) EXPECT_TRUE(f.held(h));

  // Held now: a second walk asks nothing.
  auto again = run(fd::find_revision_by_number(f.access(), kBranch, top.back(), 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, base[0]);
  EXPECT_EQ(f.client->list_calls, 1);
}

TEST(FindRevision, MetadataIsReadWhenAskedAndItsFailureIsReported) {
  HistoryFixture f;
  // A record whose metadata address names a block that is not stored.
  auto bytes = record_bytes(1, Hash{});
  bytes[st::StateRecord::kOffMetadata] = 0x42;
  auto content = f.repository()->content;
  ASSERT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                          brel_storage::Bytes::copy_of(bytes), {})));
  fd::Search search;
  search.start = hash_of_bytes(bytes);
  search.with_metadata = true;
  bool asked = false;
  auto found = run(fd::find_revision(f.access(), search,
                                     [&](const Hash&, const st::State&, const brel_revision::metadata::Metadata*) {
                                       asked = true;
                                       return fd::Step::Match;
                                     }));
  ASSERT_FALSE(found);
  EXPECT_FALSE(asked);
  EXPECT_EQ(newest_frame(found), "deserializing metadata");

  search.with_metadata = false;
  EXPECT_TRUE(run(fd::find_revision(f.access(), search,
                                    [](const Hash&, const st::State&, const brel_revision::metadata::Metadata* m) {
                                      EXPECT_EQ(m, nullptr);
                                      return fd::Step::Match;
                                    })));
}

TEST(FindRevisionByNumber, StopsBelowTheNumber) {
  struct Row {
    std::uint64_t number;
    std::optional<int> found;  // index from the root
    const char* log;
  };
  const std::vector<Row> rows = {
      {5, 4, "Revision number 5 match search number 5 for revision "},
      {2, 1, "Revision number 2 match search number 2 for revision "},
      {0, std::nullopt, "Found NO matching revision after 5 iterations"},
      {9, std::nullopt, "Revision number 5 less than search number 9 for revision "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    HistoryFixture f;
    auto history = f.line(Hash{}, 1, 5);
    BranchLog log(2, "brel_revision::find");
    auto found = run(fd::find_revision_by_number(f.access(), kBranch, history.back(), row.number));
    if (row.found) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, history[static_cast<std::size_t>(*row.found)]);
    } else {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().to_string(), HasSubstr("no revision found"));
    }
    const auto lines = log.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(row.log) != std::string::npos; }));
    auto searched = run(fd::search_revision_by_number(f.access(), kBranch, history.back(), row.number));
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->has_value(), row.found.has_value());
  }
}

TEST(FindRevisions, LocalHistoryAndOneServerBatch) {
  {
    SCOPED_TRACE("whole history local");
    HistoryFixture f;
    f.with_client();
    auto history = f.line(Hash{}, 1, 4);
    auto list = run(fd::find_revisions(f.access(), history.back()));
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAreArray(std::vector<Hash>(history.rbegin(), history.rend())));
    EXPECT_EQ(f.client->list_calls, 0);
  }
  {
    SCOPED_TRACE("100 local revisions: no server call");
    HistoryFixture f;
    f.with_client();
    auto old = f.line(Hash{}, 1, 5, HistoryFixture::Where::ServerOnly);
    auto history = f.line(old.back(), 6, 100);
    auto list = run(fd::find_revisions(f.access(), history.back()));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 100u);
    EXPECT_EQ(f.client->list_calls, 0);
  }
  {
    SCOPED_TRACE("the missing part from the server");
    HistoryFixture f;
    f.with_client();
    auto old = f.line(Hash{}, 1, 3, HistoryFixture::Where::ServerOnly);
    auto history = f.line(old.back(), 4, 2);
    auto list = run(fd::find_revisions(f.access(), history.back()));
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAreArray({history[1], history[0], old[2], old[1], old[0]}));
    EXPECT_EQ(f.client->list_calls, 1);
    for (const Hash& h : old) EXPECT_TRUE(f.held(h));
  }
}

// A failed fetch is an error, not an empty history that callers would take for "nothing
// before this revision".
TEST(FindRevisions, AFailedFetchIsReported) {
  struct Row {
    const char* name;
    bool client;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no remote", false, "No remote configured"},
      {"server unreachable", true, "Disconnected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    if (row.client) f.with_client();
    const Hash missing = hash_of_bytes(record_bytes(1, Hash{}));
    auto history = f.line(missing, 2, 3);
    if (f.client) f.client->failure = es::Traced<es::TransportError>::make(es::Disconnected{});
    auto list = run(fd::find_revisions(f.access(), history.back()));
    ASSERT_FALSE(list) << list->size();
    EXPECT_EQ(newest_frame(list), "Query remote for revision state history");
  }
}

// Only states that match their hash join the history; a bad one ends it there.
TEST(FindRevisions, ItemsFailingTheCheckAreNeitherStoredNorListed) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> (*spoil)(std::vector<std::uint8_t>);
  };
  const std::vector<Row> rows = {
      {"319 bytes", [](std::vector<std::uint8_t> b) { b.pop_back(); return b; }},
      {"another record", [](std::vector<std::uint8_t> b) { b[100] ^= 1; return b; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryFixture f;
    f.with_client();
    auto old = f.line(Hash{}, 1, 4, HistoryFixture::Where::ServerOnly);
    auto history = f.line(old.back(), 5, 1);
    f.client->tampered[old[1]] = row.spoil(f.client->known[old[1]].state);
    auto list = run(fd::find_revisions(f.access(), history.back()));
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAreArray({history[0], old[3], old[2]}));
    EXPECT_TRUE(f.held(old[2]));
    EXPECT_FALSE(f.held(old[1]));
  }
}

TEST(StoreRevisionStates, SkipsBadItemsAndGoesOn) {
  HistoryFixture f;
  auto good_bytes = record_bytes(1, Hash{});
  auto other_bytes = record_bytes(2, hash_of_bytes(good_bytes));
  fd::RevisionItem short_item{1, hash_of_bytes(good_bytes),
                              std::vector<std::uint8_t>(good_bytes.begin(), good_bytes.end() - 1), {}};
  fd::RevisionItem wrong_hash{2, hash_of_bytes(good_bytes), other_bytes, {}};
  fd::RevisionItem good{2, hash_of_bytes(other_bytes), other_bytes, {}};
  EXPECT_FALSE(fd::verified(short_item));
  EXPECT_FALSE(fd::verified(wrong_hash));
  EXPECT_TRUE(fd::verified(good));
  EXPECT_EQ(run(fd::store_revision_states(f.repository()->content, {short_item, wrong_hash, good})), 1u);
  EXPECT_FALSE(f.held(hash_of_bytes(good_bytes)));
  EXPECT_TRUE(f.held(good.signature));
}

}  // namespace

}  // namespace find_test_cases

namespace find_test_cases {

namespace {

namespace md = brel_revision::metadata;

TEST(FindRevisionByMetadata, KeyAndValue) {
  HistoryFixture f;
  auto content = f.repository()->content;
  // r1 none, r2 reviewer=ann, r3 reviewer=bob, r4 reviewer not text, r5 no metadata block.
  std::vector<Hash> revisions;
  Hash parent{};
  for (int n = 1; n <= 5; ++n) {
    auto bytes = record_bytes(static_cast<std::uint64_t>(n), parent);
    if (n >= 2 && n <= 4) {
      md::Metadata block;
      const std::vector<std::uint8_t> not_text{0xFF, 0xFE};
      auto set = n == 2 ? block.set_text("reviewer", "ann")
                 : n == 3 ? block.set_text("reviewer", "bob")
                          : block.set_binary("reviewer", not_text);
      EXPECT_TRUE(set);
      auto written = run(md::write_metadata(content, block));
      EXPECT_TRUE(written);
      std::memcpy(bytes.data() + st::StateRecord::kOffMetadata, written->data(), 32);
    }
    EXPECT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                            brel_storage::Bytes::copy_of(bytes), {})));
    parent = hash_of_bytes(bytes);
    revisions.push_back(parent);
  }
  struct Row {
    std::optional<std::string> value;
    std::optional<int> found;  // revision number
  };
  const std::vector<Row> rows = {{std::nullopt, 3}, {"ann", 2}, {"bob", 3}, {"zed", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<any>"));
    auto found = run(fd::find_revision_by_metadata(f.access(), kBranch, revisions.back(), "reviewer", row.value));
    if (row.found) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(*found, revisions[static_cast<std::size_t>(*row.found - 1)]);
    } else {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error().to_string(), HasSubstr("no revision found"));
    }
  }
}

}  // namespace

}  // namespace find_test_cases
