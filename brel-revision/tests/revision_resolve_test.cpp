// Revision specifiers: the selector grammar, resolution through branches, offsets, the
// latest and number look-ups with and without the server, and the events they send.
#include <gmock/gmock.h>

#include "brel-revision/instance_anchor.h"
#include "brel-revision/revision_resolve.h"
#include "find_test_util.h"

namespace revision_resolve_test_cases {

namespace {

using namespace find_test;
namespace rv = brel_revision::revision;
namespace in = brel_revision::instance;
using ::testing::HasSubstr;
using Where = HistoryFixture::Where;
using Target = rv::ResolveTarget;

const br::Id kInstance = id_of(0x1A);
const br::Id kOther = id_of(0x77);

std::string digits(std::size_t n, char c) { return std::string(n, c); }

TEST(RevisionSelector, Parse) {
  const std::string upper_hex = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  Hash upper_hash{};
  for (std::size_t i = 0; i < 32; ++i) upper_hash[i] = static_cast<std::uint8_t>(((i % 16) * 0x11));
  const Hash decimal_hash = *rv::parse_signature(digits(64, '1'), "s");
  struct Row {
    std::string text;
    std::optional<rv::RevisionSelector> expect;
    int code;  // when it fails: 88 or 9
  };
  using S = rv::RevisionSelector;
  const std::vector<Row> rows = {
      {"head", S{S::Latest{}}, 0},
      {"HEAD", S{S::Latest{}}, 0},
      {"Latest", S{S::Latest{}}, 0},
      {"lAtEsT", S{S::Latest{}}, 0},
      {"head ", std::nullopt, 88},
      {"heads", std::nullopt, 88},
      {"latest1", std::nullopt, 88},
      {"tip", std::nullopt, 88},
      {"", std::nullopt, 88},
      {"1234", S{S::Number{1234}}, 0},
      {"0007", S{S::Number{7}}, 0},
      {"0", S{S::Number{0}}, 0},
      {"18446744073709551615", S{S::Number{UINT64_MAX}}, 0},
      {"18446744073709551616", std::nullopt, 88},
      {digits(65, '9'), std::nullopt, 88},
      {"+5", std::nullopt, 88},
      {"-5", std::nullopt, 88},
      {"abcd", std::nullopt, 9},
      {"deadbeef", std::nullopt, 9},
      {"1a", std::nullopt, 9},
      {digits(63, 'a'), std::nullopt, 9},
      {digits(64, 'a') + "b", std::nullopt, 9},
      {digits(64, '1'), S{S::Signature{decimal_hash}}, 0},
      {upper_hex, S{S::Signature{upper_hash}}, 0},
      {digits(63, 'a') + "g", std::nullopt, 88},
      {"main@5", std::nullopt, 88},
      {"héad", std::nullopt, 88},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = rv::RevisionSelector::parse(row.text, "spec~1");
    if (row.expect) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_TRUE(*parsed == *row.expect);
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code(), row.code);
    if (row.code == 88) {
      EXPECT_EQ(parsed.error().to_string(), "revision not found: spec~1");
    }
    EXPECT_EQ(parsed.error().trace.locations.size(), 1u);
  }
  auto partial = rv::RevisionSelector::parse("abcd", "x@abcd");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().to_string(),
            "Operation not supported: partial revision hash signature abcd - give the whole 64 character signature, a "
            "revision number, or <branch>@<revision number>");

  EXPECT_EQ(rv::signature_text(upper_hash), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_TRUE(rv::is_full_signature(upper_hex));
  EXPECT_FALSE(rv::is_full_signature(upper_hex.substr(1)));
  EXPECT_FALSE(rv::parse_signature(upper_hex.substr(1) + "x", "s"));
}

TEST(ResolveScope, FlagsAndCallOptions) {
  EXPECT_EQ(rv::flags_of(rv::ResolveScope::Both), (rv::ScopeFlags{true, true}));
  EXPECT_EQ(rv::flags_of(rv::ResolveScope::RemoteOnly), (rv::ScopeFlags{true, false}));
  EXPECT_EQ(rv::flags_of(rv::ResolveScope::LocalOnly), (rv::ScopeFlags{false, true}));
  EXPECT_EQ(rv::scope_from_options(false, false, false), rv::ResolveScope::Both);
  EXPECT_EQ(rv::scope_from_options(true, false, true), rv::ResolveScope::LocalOnly);
  EXPECT_EQ(rv::scope_from_options(false, true, true), rv::ResolveScope::LocalOnly);
  EXPECT_EQ(rv::scope_from_options(false, false, true), rv::ResolveScope::RemoteOnly);
}

class Recorder : public rv::ResolveEvents {
 public:
  std::vector<rv::ResolveEvent> events;
  void revision_resolve(const rv::ResolveEvent& event) override { events.push_back(event); }
};

// Branch "main" (kBranch) with revisions 1..5 held locally, its head at 5, and the working
// instance on it; branch "side" (kOther) forks from main's revision 3 with 4' and 5'.
struct SpecFixture : HistoryFixture {
  std::vector<Hash> main;
  std::vector<Hash> side;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  void build(bool with_remote = false) {
    if (with_remote) {
      with_client();
      with_server();
    }
    main = line(Hash{}, 1, 5);
    side = line(main[2], 4, 2, Where::Pushed, 7);
    set_branch("main", kBranch, main.back());
    set_branch("side", kOther, side.back());
    auto instance = instance_repository();
    EXPECT_TRUE(run(in::store_current_anchor_branch(instance, kBranch)));
    EXPECT_TRUE(run(in::store_current_anchor(instance, main.back())));
  }
  void set_branch(const std::string& name, const br::Id& id, const Hash& head) {
    EXPECT_TRUE(run(br::store_name_to_id(repository(), name, id)));
    put(br::kMetadata, hash_of(0x40), id);
    if (!st::is_zero(head)) put(br::kHead, head, id);
    if (server) server->by_name[name] = br::BranchLookup{id, head, hash_of(0x40), false, false};
    if (client) client->latest_of[id] = head;
  }
  in::InstanceRepositoryRef instance_repository() {
    auto r = std::make_shared<in::InstanceRepository>();
    r->id = kRepository;
    r->instance = kInstance;
    r->records = records;
    r->content = repository()->content;
    return r;
  }
  rv::ResolveAccess resolve_access() { return rv::ResolveAccess{access(), instance_repository(), recorder}; }
  es::Result<rv::ResolvedRevision, es::StateError> resolve(const std::string& specifier,
                                                           rv::ResolveScope scope = rv::ResolveScope::Both) {
    return run(rv::resolve(resolve_access(), specifier, scope));
  }
};

TEST(Resolve, Specifiers) {
  SpecFixture f;
  f.build();
  const std::string hash3 = fd::hash_text(f.main[2]);
  const std::string side5 = fd::hash_text(f.side[1]);
  struct Row {
    std::string specifier;
    std::function<Hash(const SpecFixture&)> expect;  // null: fails
    int code;
    std::vector<Target> events;
    std::optional<br::Id> branch;  // none: no branch in the result
  };
  auto at = [](std::size_t i) { return [i](const SpecFixture& s) { return s.main[i]; }; };
  const std::vector<Row> rows = {
      {"HEAD", at(4), 0, {Target::Latest}, kBranch},
      {"latest", at(4), 0, {Target::Latest}, kBranch},
      {"Head", at(4), 0, {Target::Latest}, kBranch},
      {"main@LATEST", at(4), 0, {Target::Latest}, kBranch},
      {"side@head", [](const SpecFixture& s) { return s.side[1]; }, 0, {Target::Latest}, kOther},
      {"3", at(2), 0, {Target::Number}, kBranch},
      {"@3", at(2), 0, {Target::Number}, kBranch},
      {"@5", at(4), 0, {Target::Number}, kBranch},
      {"main@00002", at(1), 0, {Target::Number}, kBranch},
      {"side@3", at(2), 0, {Target::Number}, kOther},
      {"latest~", at(3), 0, {Target::Latest}, kBranch},
      {"latest~0", at(4), 0, {Target::Latest}, kBranch},
      {"latest~2", at(2), 0, {Target::Latest}, kBranch},
      {"latest~+2", at(2), 0, {Target::Latest}, kBranch},
      {"main@4~3", at(0), 0, {Target::Number}, kBranch},
      {hash3, at(2), 0, {}, std::nullopt},
      {hash3 + "~1", at(1), 0, {}, std::nullopt},
      {"main@" + hash3, at(2), 0, {Target::Signature}, kBranch},
      {"side@" + hash3, at(2), 0, {Target::Signature}, kOther},
      {br::id_text(kBranch) + "@2", at(1), 0, {Target::Number}, kBranch},
      // failures
      {"abcd", nullptr, 9, {}, std::nullopt},
      {"main@abcdef12", nullptr, 9, {}, std::nullopt},
      {"0", nullptr, 88, {}, std::nullopt},
      {"main@0", nullptr, 88, {}, std::nullopt},
      {"main@", nullptr, 88, {}, std::nullopt},
      {"", nullptr, 88, {}, std::nullopt},
      {"~", nullptr, 88, {}, std::nullopt},
      {"x~-1", nullptr, 88, {}, std::nullopt},
      {"x~+", nullptr, 88, {}, std::nullopt},
      {"latest~1~", nullptr, 88, {}, std::nullopt},
      {"latest~x", nullptr, 88, {}, std::nullopt},
      {"latest~18446744073709551616", nullptr, 88, {}, std::nullopt},
      {"latest~5", nullptr, 88, {Target::Latest}, std::nullopt},
      {digits(64, '0'), nullptr, 88, {}, std::nullopt},
      {"main@" + digits(64, '0'), nullptr, 88, {Target::Signature}, std::nullopt},
      {"18446744073709551616", nullptr, 88, {}, std::nullopt},
      {"9", nullptr, 88, {Target::Number}, std::nullopt},
      {"main@@3", nullptr, 88, {}, std::nullopt},
      {"nobranch@latest", nullptr, 88, {}, std::nullopt},
      {"main@" + side5, nullptr, 88, {Target::Signature}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.specifier);
    f.recorder->events.clear();
    auto resolved = f.resolve(row.specifier);
    if (row.expect) {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(resolved->revision, row.expect(f));
      ASSERT_EQ(resolved->branch.has_value(), row.branch.has_value());
      if (row.branch) {
        EXPECT_EQ(resolved->branch->id, *row.branch);
      }
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().code(), row.code) << resolved.error().to_string();
      if (row.code == 88) {
        EXPECT_EQ(resolved.error().to_string(), "revision not found: " + row.specifier);
      }
    }
    std::vector<Target> targets;
    for (const auto& e : f.recorder->events) targets.push_back(e.target);
    EXPECT_EQ(targets, row.events);
  }
}

// A full hash reads no branch record and sends no event; one that names no revision is
// RevisionNotFound (88) with the specifier, as it is after a branch name.
TEST(Resolve, DirectHashReadsNothing) {
  SpecFixture f;
  f.build();
  const int before = f.records->calls();
  const std::string known = brel_revision::find::hash_text(f.main[0]);
  auto resolved = f.resolve(known);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->revision, f.main[0]);
  EXPECT_FALSE(resolved->branch);
  EXPECT_EQ(f.records->calls(), before);
  EXPECT_TRUE(f.recorder->events.empty());
  auto unknown = f.resolve(digits(64, '1'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), 88);
}

TEST(Resolve, EventFields) {
  SpecFixture f;
  f.build(true);
  const Hash h3 = f.main[2];
  struct Row {
    std::string specifier;
    rv::ResolveScope scope;
    rv::ResolveEvent expect;
  };
  const std::vector<Row> rows = {
      {"latest", rv::ResolveScope::Both, {kRepository, kBranch, Target::Latest, 0, Hash{}, true, true}},
      {"side@4", rv::ResolveScope::LocalOnly, {kRepository, kOther, Target::Number, 4, Hash{}, false, true}},
      {"main@" + fd::hash_text(h3), rv::ResolveScope::RemoteOnly,
       {kRepository, kBranch, Target::Signature, 0, h3, true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.specifier);
    f.recorder->events.clear();
    auto resolved = f.resolve(row.specifier, row.scope);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    ASSERT_EQ(f.recorder->events.size(), 1u);
    EXPECT_TRUE(f.recorder->events[0] == row.expect);
  }
}

TEST(Resolve, BranchLookupFailures) {
  {
    SCOPED_TRACE("a branch known nowhere, no remote");
    SpecFixture f;
    f.build();
    auto resolved = f.resolve("ghost@latest");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().to_string(), "revision not found: ghost@latest");
    EXPECT_THAT(frames(resolved), ::testing::Not(::testing::Contains("Invalid branch specifier")));
  }
  {
    SCOPED_TRACE("the records cannot be read");
    SpecFixture f;
    f.build();
    f.records->load_failure = es::Traced<es::StorageError>::make(es::Maintenance{});
    auto resolved = f.resolve("main@latest");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code(), es::Traced<es::StateError>::make(es::Maintenance{}).code());
    EXPECT_THAT(frames(resolved),
                ::testing::IsSupersetOf({"Invalid branch specifier", "resolving branch for revision"}));
    EXPECT_EQ(newest_frame(resolved), "resolving branch for revision");
  }
  {
    SCOPED_TRACE("no current anchor branch");
    SpecFixture f;
    auto resolved = f.resolve("latest");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(newest_frame(resolved), "Failed deserializing anchor");
  }
}

// A branch and a full hash: the hash must be on that branch's line.
TEST(Resolve, HashAfterABranchMustBeOnIt) {
  SpecFixture f;
  f.build();
  const std::vector<std::pair<std::string, bool>> rows = {
      {"main@" + fd::hash_text(f.main[4]), true},
      {"main@" + fd::hash_text(f.main[0]), true},
      {"side@" + fd::hash_text(f.main[1]), true},
      {"side@" + fd::hash_text(f.side[0]), true},
      {"main@" + fd::hash_text(f.side[0]), false},
      {"side@" + fd::hash_text(f.main[3]), false},
      {"main@" + digits(64, '7'), false},
  };
  for (const auto& [specifier, on] : rows) {
    SCOPED_TRACE(specifier);
    auto resolved = f.resolve(specifier);
    EXPECT_EQ(resolved.has_value(), on);
    if (!on && !resolved) {
      EXPECT_EQ(resolved.error().to_string(), "revision not found: " + specifier);
    }
  }
}

TEST(ResolveLatest, LocalAndServerHeads) {
  enum Head { None, Base, Ahead, Behind, Diverged };
  struct Row {
    const char* name;
    Head local;
    Head remote;
    rv::ResolveScope scope;
    Head expect;  // None: RevisionNotFound
    bool ahead_log;
  };
  // Base is revision 3; Ahead is 5 on top of it (pushed); Behind is 2; Diverged is a 4' on
  // top of 3 that only this side has.
  const std::vector<Row> rows = {
      {"equal", Base, Base, rv::ResolveScope::Both, Base, false},
      {"no local head", None, Ahead, rv::ResolveScope::Both, Ahead, false},
      {"neither", None, None, rv::ResolveScope::Both, None, false},
      {"no remote head", Base, None, rv::ResolveScope::Both, Base, false},
      {"server ahead", Base, Ahead, rv::ResolveScope::Both, Ahead, true},
      {"server behind", Base, Behind, rv::ResolveScope::Both, Base, false},
      {"diverged", Diverged, Ahead, rv::ResolveScope::Both, Diverged, false},
      {"local only ignores the server", Base, Ahead, rv::ResolveScope::LocalOnly, Base, false},
      {"remote only ignores the local head", Base, Ahead, rv::ResolveScope::RemoteOnly, Ahead, false},
      {"remote only, server has none", Base, None, rv::ResolveScope::RemoteOnly, None, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpecFixture f;
    f.build(true);
    const Hash diverged = f.commit(4, f.main[2], 9, false);
    auto pick = [&](Head h) -> Hash {
      switch (h) {
        case Base: return f.main[2];
        case Ahead: return f.main[4];
        case Behind: return f.main[1];
        case Diverged: return diverged;
        case None: break;
      }
      return Hash{};
    };
    f.put(br::kHead, pick(row.local));
    f.client->latest_of[kBranch] = pick(row.remote);
    BranchLog log(2, "brel_revision::revision");
    auto resolved = f.resolve("main@latest", row.scope);
    if (row.expect == None) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().code(), 88);
    } else {
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(resolved->revision, pick(row.expect));
    }
    const auto lines = log.take();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("is ahead of local latest") != std::string::npos;
    });
    EXPECT_EQ(logged, row.ahead_log);
    if (row.scope == rv::ResolveScope::LocalOnly) {
      EXPECT_EQ(f.client->latest_calls, 0);
    }
    ASSERT_EQ(f.recorder->events.size(), 1u);
    EXPECT_EQ(f.recorder->events[0].target, Target::Latest);
  }
}

TEST(ResolveLatest, ABranchPointFailureFallsBackToLocal) {
  SpecFixture f;
  f.build(true);
  // The local head's own state is held but broken: the branch-point search fails.
  auto bytes = record_bytes(6, f.main[4]);
  bytes[0] ^= 0xFF;
  auto content = f.repository()->content;
  ASSERT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                          brel_storage::Bytes::copy_of(bytes), {})));
  const Hash broken = hash_of_bytes(bytes);
  f.put(br::kHead, broken);
  f.client->latest_of[kBranch] = f.main[4];
  BranchLog log(2, "brel_revision::revision");
  auto latest = run(rv::resolve_latest(f.resolve_access(), kBranch, rv::ScopeFlags{true, true}));
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, broken);
  const auto lines = log.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Failed to find branch point between local") != std::string::npos &&
           l.find("falling back to local") != std::string::npos;
  }));
}

TEST(FindByNumber, ServerAnswerAndHistoryWalks) {
  {
    SCOPED_TRACE("number 0: no event, nothing asked");
    SpecFixture f;
    f.build(true);
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 0, rv::ScopeFlags{true, true}));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, Hash{});
    EXPECT_TRUE(f.recorder->events.empty());
    EXPECT_EQ(f.client->number_calls + f.client->latest_calls, 0);
  }
  {
    SCOPED_TRACE("the server's answer ends the search and its states are kept");
    SpecFixture f;
    f.build(true);
    auto remote = f.line(f.main[4], 6, 3, Where::ServerOnly);
    f.client->latest_of[kBranch] = remote.back();
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 7, rv::ScopeFlags{true, true}));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, remote[1]);
    EXPECT_EQ(f.client->list_calls, 0);
    EXPECT_TRUE(f.held(remote[1]));
    EXPECT_TRUE(f.held(remote[2]));
  }
  {
    SCOPED_TRACE("a spoiled answer is neither taken nor stored");
    SpecFixture f;
    f.build(true);
    auto remote = f.line(f.main[4], 6, 3, Where::ServerOnly);
    f.client->latest_of[kBranch] = remote.back();
    auto spoiled = f.client->known[remote[1]].state;
    spoiled[200] ^= 1;
    f.client->tampered[remote[1]] = spoiled;
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 7, rv::ScopeFlags{true, true}));
    ASSERT_FALSE(found) << fd::hash_text(*found);
    EXPECT_EQ(newest_frame(found), "finding revision by number");
    EXPECT_FALSE(f.held(remote[1]));
  }
  {
    SCOPED_TRACE("local only: no server; unpushed revisions are found");
    SpecFixture f;
    f.build(true);
    auto unpushed = f.line(f.main[4], 6, 2, Where::Unpushed);
    f.put(br::kHead, unpushed.back());
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 6, rv::ScopeFlags{false, true}));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, unpushed[0]);
    EXPECT_EQ(f.client->number_calls + f.client->latest_calls + f.client->list_calls, 0);
  }
  {
    SCOPED_TRACE("above the latest number: zero");
    SpecFixture f;
    f.build(true);
    f.client->latest_of[kBranch] = f.main[4];
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 6, rv::ScopeFlags{true, true}));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, Hash{});
    ASSERT_EQ(f.recorder->events.size(), 1u);
    EXPECT_EQ(f.recorder->events[0].revision_number, 6u);
  }
  {
    SCOPED_TRACE("a failing walk ends it with its frame");
    SpecFixture f;
    f.build();
    auto bytes = record_bytes(6, f.main[4]);
    bytes[0] ^= 0xFF;
    auto content = f.repository()->content;
    ASSERT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                            brel_storage::Bytes::copy_of(bytes), {})));
    f.put(br::kHead, hash_of_bytes(bytes));
    auto found = run(rv::find_by_number(f.resolve_access(), kBranch, 2, rv::ScopeFlags{false, true}));
    ASSERT_FALSE(found);
    EXPECT_EQ(newest_frame(found), "finding revision by number");
  }
}

}  // namespace

}  // namespace revision_resolve_test_cases

namespace revision_resolve_test_cases {

namespace {

namespace md = brel_revision::metadata;

// Revisions whose metadata names the branch they were committed on.
struct RecordedFixture : SpecFixture {
  Hash commit_on(std::uint64_t number, const Hash& parent, std::optional<br::Id> branch) {
    md::Metadata block;
    EXPECT_TRUE(block.set_text("message", "m"));
    if (branch) {
      EXPECT_TRUE(md::set_branch_id(block, *branch));
    }
    auto written = run(md::write_metadata(repository()->content, block));
    EXPECT_TRUE(written);
    auto bytes = record_bytes(number, parent);
    std::memcpy(bytes.data() + st::StateRecord::kOffMetadata, written->data(), 32);
    auto content = repository()->content;
    EXPECT_TRUE(run(brel_revision::immutable::write_content(st::item_write_options(*content, true, true), content,
                                                            brel_storage::Bytes::copy_of(bytes), {})));
    return hash_of_bytes(bytes);
  }
  // A branch whose metadata block has a stack entry {branch point, parent}.
  void branch_from(const std::string& name, const br::Id& id, const Hash& head, const Hash& branch_point) {
    set_branch(name, id, head);
    md::Metadata block;
    EXPECT_TRUE(br::populate_metadata(block, id, name, "", "me", 0, {br::BranchStackEntry{branch_point, kBranch}}));
    EXPECT_TRUE(run(br::store_branch_metadata(repository(), id, block)));
  }
};

TEST(ResolveWithBranch, TheBranchToReport) {
  RecordedFixture f;
  // main: r1 r2 r3 (recorded on main; r2 records no branch); side from r3: s4 (recorded on side).
  const Hash r1 = f.commit_on(1, Hash{}, kBranch);
  const Hash r2 = f.commit_on(2, r1, std::nullopt);
  const Hash r3 = f.commit_on(3, r2, kBranch);
  const Hash s4 = f.commit_on(4, r3, kOther);
  f.branch_from("main", kBranch, r3, Hash{});
  f.branch_from("side", kOther, s4, r3);
  auto instance = f.instance_repository();
  ASSERT_TRUE(run(in::store_current_anchor_branch(instance, kBranch)));
  struct Row {
    std::string specifier;
    Hash revision;
    br::Id branch;
  };
  const std::vector<Row> rows = {
      {fd::hash_text(s4), s4, kOther},       // bare hash: what its metadata records
      {fd::hash_text(r3), r3, kBranch},
      {fd::hash_text(r2), r2, br::Id{}},     // records nothing, no branch resolved
      {"main@2", r2, kBranch},               // records nothing: the resolved branch
      {"side@3", r3, kOther},                // the revision side was created from
      {"side@" + fd::hash_text(r3), r3, kOther},
      {"side@latest", s4, kOther},
      {"side@1", r1, kBranch},               // below the branch point: its own record
      {"@3", r3, kBranch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.specifier);
    auto got = run(rv::resolve_with_branch(f.resolve_access(), row.specifier, rv::ResolveScope::LocalOnly));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->revision, row.revision);
    EXPECT_EQ(got->branch, row.branch);
  }
}

TEST(ResolveWithBranch, BranchMetadataThatCannotBeRead) {
  RecordedFixture f;
  const Hash r1 = f.commit_on(1, Hash{}, kBranch);
  f.set_branch("main", kBranch, r1);  // its metadata record names a block that is not stored
  auto got = run(rv::resolve_with_branch(f.resolve_access(), "main@1", rv::ResolveScope::LocalOnly));
  ASSERT_FALSE(got);
  EXPECT_EQ(newest_frame(got), "loading branch metadata");
}

TEST(ReadReportMetadata, ZeroMissingAndPresent) {
  RecordedFixture f;
  BranchLog warnings(4, "brel_revision::revision");
  EXPECT_FALSE(run(rv::read_report_metadata(f.resolve_access(), Hash{})));
  EXPECT_TRUE(warnings.take().empty());
  EXPECT_FALSE(run(rv::read_report_metadata(f.resolve_access(), hash_of(9))));
  const auto lines = warnings.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Reporting revision without branch, date and message, metadata " +
                                  fd::hash_text(hash_of(9)) + " could not be read: "));
  md::Metadata block;
  ASSERT_TRUE(block.set_text("message", "hello"));
  auto written = run(md::write_metadata(f.repository()->content, block));
  ASSERT_TRUE(written);
  auto read = run(rv::read_report_metadata(f.resolve_access(), *written));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get_text("message").value_or(""), "hello");
}

}  // namespace

}  // namespace revision_resolve_test_cases
