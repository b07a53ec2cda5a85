// Finding a file's metadata block in a revision: own state first, then parent, then other
// parent; a zero slot is no metadata.
#include "brel-revision/tests/state_tree_test_util.h"

#include <cstring>
#include <map>

#include <gmock/gmock.h>

#include "brel-revision/metadata_lookup.h"

namespace metadata_lookup_test_cases {

namespace {

using namespace state_test;
namespace md = brel_revision::metadata;
namespace path = brel_revision::util::path;

// Writes a metadata block with one text entry and returns its hash.
md::Hash metadata_block(Tree& t, std::string_view text) {
  md::Metadata m;
  EXPECT_TRUE(m.set_text("note", text));
  return run(md::write_metadata(t.f.repo, m)).value();
}

// Stores the tree's state with the parents and the given metadata hashes in the slots of
// their nodes; its hash.
st::Hash store(Tree& t, const std::map<std::uint32_t, md::Hash>& slots, st::Hash parent = {}, st::Hash other = {}) {
  for (auto& [index, block] : t.held) {
    {
      auto guard = block->write_lock();
      block->modified = true;
    }
    t.state->track_dirty_block(block, index);
  }
  for (const auto& [node, hash] : slots) {
    auto fm = run(st::State::load_file_metadata(t.state, t.f.repo, node / 512));
    EXPECT_TRUE(fm);
    {
      std::unique_lock guard((*fm)->lock);
      std::memcpy((*fm)->buffer.data() + st::kBlockTableHeaderBytes + (node % 512) * st::kBlockTableEntryBytes,
                  hash.data(), hash.size());
      (*fm)->flag = true;
    }
    t.state->track_dirty_file_metadata_block(*fm, node / 512);
  }
  t.state->set_parent(parent);
  t.state->set_other_parent(other);
  t.state->mark_modified();
  return t.f.write(t.state).value();
}

// Copies every stored item of `from` into the store of `to`.
void share(Tree& from, Tree& to) {
  std::scoped_lock lock(from.f.store->mutex, to.f.store->mutex);
  to.f.store->entries.insert(from.f.store->entries.begin(), from.f.store->entries.end());
}

std::string note_of(const md::LookupResult<std::optional<md::Metadata>>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (!*r) return "none";
  auto text = (*r)->get_text("note");
  return text ? std::string(*text) : "unreadable";
}

TEST(FileMetadataLookup, OwnStateThenParentThenOtherParent) {
  // parent holds "dir/a" and "dir/b"; the other parent "dir/b" and "dir/c"; the revision
  // itself "dir/a" (its slot zero) and "dir/d" in a second block.
  Tree parent, other, own(2);
  parent.add(10, 0, "dir");
  parent.add(1, 10, "a");
  parent.add(2, 10, "b");
  other.add(10, 0, "dir");
  other.add(2, 10, "b");
  other.add(3, 10, "c");
  own.add(10, 0, "dir");
  own.add(1, 10, "a");
  own.add(512 + 4, 10, "d");
  const st::Hash parent_hash =
      store(parent, {{1, metadata_block(parent, "parent a")}, {2, metadata_block(parent, "parent b")}});
  const st::Hash other_hash =
      store(other, {{2, metadata_block(other, "other b")}, {3, metadata_block(other, "other c")}});
  share(parent, own);
  share(other, own);
  const st::Hash own_hash = store(own, {{512 + 4, metadata_block(own, "own d")}}, parent_hash, other_hash);

  struct Case {
    const char* path;
    std::string note;
  };
  const Case cases[] = {
      {"dir/a", "none"},         // held by the revision with a zero slot: the parent is not asked
      {"dir/d", "own d"},        // a node in the second block
      {"dir/b", "parent b"},     // the parent wins over the other parent
      {"dir/c", "other c"},      // only the other parent holds it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(md::find_file_metadata(own.f.repo, own_hash, path::SharedNodePath::from_text(c.path)));
    EXPECT_EQ(note_of(r), c.note);
  }
}

TEST(FileMetadataLookup, NotFoundAndUnreadable) {
  Tree t;
  t.add(10, 0, "dir");
  t.add(1, 10, "a");
  const st::Hash lost_block = metadata_block(t, "lost");
  const st::Hash hash = store(t, {{1, lost_block}});
  {
    std::lock_guard lock(t.f.store->mutex);
    for (auto it = t.f.store->entries.begin(); it != t.f.store->entries.end();)
      it = it->first.second.hash == lost_block ? t.f.store->entries.erase(it) : std::next(it);
  }

  auto missing = run(md::find_file_metadata(t.f.repo, hash, path::SharedNodePath::from_text("dir/zz")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().inner.is<es::FileNotFound>());
  EXPECT_THAT(missing.error().to_string(), testing::HasSubstr("dir/zz"));

  auto root = run(md::find_file_metadata(t.f.repo, hash, path::SharedNodePath::from_text("")));
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().inner.is<es::FileNotFound>());

  auto unreadable = run(md::find_file_metadata(t.f.repo, hash, path::SharedNodePath::from_text("dir/a")));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().trace.newest_message()->view(), "deserializing metadata");

  auto no_state = run(md::find_file_metadata(t.f.repo, hash_of(0x77), path::SharedNodePath::from_text("dir/a")));
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().trace.newest_message()->view(), "deserializing state");
}

}  // namespace

}  // namespace metadata_lookup_test_cases
