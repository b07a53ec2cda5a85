// The sync's choice of its target between the branch's local head and the server's latest:
// every row of the decision table on real revision lines, with the line each row logs; and
// the two adapters the target event is gathered with.
#include "brel-revision/sync.h"

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "brel-base/test_support/log_capture.h"
#include "brel-revision/repository/remote.h"
#include "find_test_util.h"

namespace sync_target_test_cases {

namespace {

using namespace find_test;
namespace sy = brel_revision::sync;
using brel_base::test_support::LogCapture;

// Lines: root r (1) - a (2) - b (3) on the pushed line, and d (3) on a line of its own
// from a (the diverged local commit).
struct Lines : HistoryFixture {
  Hash root = commit(1, {});
  Hash a = commit(2, root);
  Hash b = commit(3, a);
  Hash d = commit(3, a, 7);
};

TEST(ChooseTarget, DecisionTable) {
  Lines l;
  const Hash none{};
  struct Case {
    const char* name;
    std::optional<Hash> explicit_target;
    Hash current;
    Hash local;
    Hash remote;
    bool unsynchronised;
    bool force;
    Hash target;
    bool from_remote;
    bool unsynchronised_after;
    const char* line;  // the decision's line after "Local latest revision is"; "" for none
  };
  const Case cases[] = {
      {"named revision", l.root, l.b, l.b, l.a, true, false, l.root, false, true, nullptr},
      {"head confirmed by the server", {}, l.b, l.b, l.a, false, false, l.a, true, false,
       "Local latest is synchronized with remote, pick remote latest as target"},
      {"no server latest", {}, l.a, l.b, none, true, false, l.b, false, true, ""},
      {"no local head", {}, none, none, l.b, true, false, l.b, true, true, ""},
      {"same revision", {}, l.b, l.b, l.b, true, false, l.b, false, true,
       "Current revision is at local latest, nothing to sync"},
      {"server ahead", {}, l.a, l.a, l.b, true, false, l.b, true, true,
       "Remote branch is ahead of local and convergent, pick remote latest as target"},
      {"local ahead", {}, l.b, l.b, l.a, true, false, l.b, false, false,
       "Local branch ahead of remote and convergent, pick local latest as target"},
      {"local ahead, forced", {}, l.b, l.b, l.a, true, true, l.a, true, false,
       "Local branch ahead of remote and convergent, but pick remote latest as force flag is set"},
      {"diverged, forced", {}, l.d, l.d, l.b, true, true, l.b, true, true,
       "Local and remote branch has diverged, pick remote latest as force flag is set"},
      {"diverged at the local head", {}, l.d, l.d, l.b, true, false, l.b, true, true,
       "Local and remote branch has diverged, pick remote latest as target as current revision is local latest"},
      {"diverged behind the local head", {}, l.a, l.d, l.b, true, false, l.d, false, true,
       "Local and remote branch has diverged, pick local latest as target as it is ahead of current revision"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log(2);
    sy::TargetInputs in;
    in.current = k.current;
    in.explicit_target = k.explicit_target;
    in.force = k.force;
    in.local_latest = k.local;
    in.remote_latest = k.remote;
    in.head_unsynchronised = k.unsynchronised;
    auto chosen = run(sy::choose_target(in, l.access()));
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(*chosen, (sy::TargetChoice{k.target, k.from_remote, k.unsynchronised_after}));
    const auto lines = log.messages(2, sy::kLogTarget);
    if (!k.line) {
      EXPECT_THAT(lines, testing::IsEmpty());
      continue;
    }
    std::vector<std::string> expected = {"Local latest revision is " + fd::hash_text(k.local)};
    if (*k.line) expected.emplace_back(k.line);
    EXPECT_EQ(lines, expected);
  }
}

// Neither a local head nor a server latest: NoRemote, without a history question.
TEST(ChooseTarget, NothingToChooseFromIsNoRemote) {
  Lines l;
  sy::TargetInputs in;
  in.current = l.b;
  in.head_unsynchronised = true;
  auto chosen = run(sy::choose_target(in, l.access()));
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().inner.is<es::NoRemote>()) << chosen.error().to_string();
}

class Endpoint final : public brel_revision::repository::Connection {
 public:
  std::string remote_url() const override { return "quic://example.test:4433/r"; }
  std::string identity() const override { return ""; }
};

// The endpoint text is a copy: the connection lives on with its other holders only. A
// failed connection passes through with its trace.
TEST(SyncAdapters, RemoteEndpointText) {
  auto connection = std::make_shared<Endpoint>();
  auto text = sy::remote_endpoint_text(brel_revision::repository::ConnectionOutcome(connection));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "quic://example.test:4433/r");
  EXPECT_EQ(connection.use_count(), 1);

  auto failed = sy::remote_endpoint_text(
      brel_revision::repository::ConnectionOutcome(es::fail<es::TransportError>(es::Disconnected{})));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().inner.is<es::Disconnected>());
  EXPECT_EQ(failed.error().trace.locations.size(), 1u);
}

// A failed branch-name read leaves one debug line and comes out unchanged; a name passes
// without a line.
TEST(SyncAdapters, BranchNameFailureIsLogged) {
  LogCapture log(0);
  auto name = sy::log_branch_name_failure(std::string("main"));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "main");
  EXPECT_THAT(log.take(), testing::IsEmpty());

  es::Result<std::string, es::BranchError> failure = es::fail<es::BranchError>(es::FileNotFound{"name"});
  failure.error().push_context("reading branch name from metadata");
  const std::string shown = failure.error().to_string();
  auto passed = sy::log_branch_name_failure(std::move(failure));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().to_string(), shown);
  EXPECT_EQ(passed.error().trace.locations.size(), 2u);
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 2u);
  EXPECT_EQ(records[0].target, sy::kLogTarget);
  EXPECT_EQ(records[0].message, "Failed to load branch name from metadata: " + shown);
}

}  // namespace
}  // namespace sync_target_test_cases
