// Helpers of the branch create, list and info tests: the branch fixture with a mutable
// store that also lists by kind, the working instance's anchors on the same store, states
// written to the content store, and branches written record by record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brel-base/channel.h"
#include "brel-base/test_support/temp_dir.h"
#include "brel-revision/branch_head.h"
#include "brel-revision/branch_metadata.h"
#include "brel-revision/instance_anchor.h"
#include "brel-revision/state_object.h"
#include "brel-revision/state_writer.h"
#include "branch_test_util.h"

namespace branch_world_test {

using namespace branch_test;
namespace in = brel_revision::instance;
namespace st = brel_revision::state;

inline const br::Id kInstance = id_of(0x1A);

// The branch tests' store, listing the records of one kind.
class ListingRecords : public Records {
 public:
  brel_storage::MutableListReceiver list(MutablePartition partition, uint32_t kind) override {
    auto [sender, receiver] = brel_base::sync::unbounded_channel<brel_storage::MutableListStream::Item>();
    std::lock_guard lock(mutex);
    for (const auto& [where, stored] : records)
      if (where.first == partition && stored.kind == kind) sender.try_send({where.second, stored.value});
    return brel_storage::MutableListReceiver(std::move(receiver));
  }
};

struct BranchSpec {
  BranchSpec(std::string name_, std::string category_ = "feature", std::string creator_ = "ann",
             std::uint64_t created_ = 1000, std::vector<br::BranchStackEntry> stack_ = {}, br::Hash head_ = {},
             bool protect_ = false)
      : name(std::move(name_)),
        category(std::move(category_)),
        creator(std::move(creator_)),
        created(created_),
        stack(std::move(stack_)),
        head(head_),
        protect(protect_) {}
  std::string name;
  std::string category;
  std::string creator;
  std::uint64_t created;
  std::vector<br::BranchStackEntry> stack;
  br::Hash head;
  bool protect;
};

struct World : Fixture {
  World() { records = std::make_shared<ListingRecords>(); }
  brel_base::test_support::TempDir dot{"branch-world"};  // the instance's dot directory, empty

  in::InstanceRepositoryRef instance(bool writable = true) {
    auto r = std::make_shared<in::InstanceRepository>();
    r->id = kRepository;
    r->instance = kInstance;
    r->records = records;
    r->content = repository()->content;
    r->writable = writable;
    r->dot_directory = dot.path();
    r->branch_remote = server;
    return r;
  }

  // A stored state with the revision number `n`; its hash.
  br::Hash write_state(std::uint64_t n) {
    auto state = st::State::create();
    state->set_revision_number(n);
    state->mark_modified();
    return run(st::write_all(state, repository()->content)).value();
  }

  // The working instance on `branch` at `revision` (zeros: nothing committed).
  void stand_on(const br::Id& branch, const br::Hash& revision) {
    EXPECT_TRUE(run(in::store_current_anchor_branch(instance(), branch)));
    EXPECT_TRUE(run(in::store_current_anchor(instance(), revision)));
  }

  // A branch written record by record: metadata block, name mapping and head.
  void make_branch(const br::Id& id, const BranchSpec& spec) {
    md::Metadata block;
    ASSERT_TRUE(br::populate_metadata(block, id, spec.name, spec.category, spec.creator, spec.created, spec.stack));
    if (spec.protect) {
      ASSERT_TRUE(block.set_bool("protect", true));
    }
    ASSERT_TRUE(run(br::store_branch_metadata(repository(), id, block)));
    ASSERT_TRUE(run(br::store_name_to_id(repository(), spec.name, id)));
    if (!br::is_zero(spec.head)) {
      ASSERT_TRUE(run(br::store_branch_head(repository(), id, br::Hash{}, spec.head, true)));
    }
  }

  std::optional<br::Id> mapped(const std::string& name) {
    auto r = run(br::resolve_branch_name(repository(), name));
    if (!r) return std::nullopt;
    return *r;
  }
  in::Address anchor() { return run(in::load_current_anchor(instance())).value(); }
};

}  // namespace branch_world_test
