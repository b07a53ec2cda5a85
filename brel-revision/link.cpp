#include "brel-revision/link.h"

#include <map>
#include <string>
#include <utility>

#include "brel-base/log.h"
#include "brel-revision/path.h"

namespace brel_revision::link {

namespace es = brel_error_set;

namespace {

constexpr const char* kTarget = "brel_revision::link";

std::string hex(const state::LinkId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<util::path::SharedNodePath>> link_source_path(node::Node entry,
                                                                     std::shared_ptr<LinkedStates> linked) {
  auto load_task = linked->load(entry.address.hash);
  BREL_CO_TRY_CTX(auto tree, co_await std::move(load_task), "Failed deserializing state");

  auto path_task = tree->node_path(entry.child);
  BREL_CO_TRY_CTX(auto text, co_await std::move(path_task), "Failed resolving link node");

  BREL_CO_TRY_CTX(auto normalized, path::to_repository_path(text), "Invalid link source path");
  co_return std::move(normalized);
}

std::vector<LinkGroup> group_links(std::span<const state::LinkEntry> links) {
  std::vector<LinkGroup> groups;
  std::map<state::LinkId, std::size_t> group_of;
  for (const state::LinkEntry& link : links) {
    const state::LinkId repository = link.link_id();
    if (auto_follow_disabled(link)) {
      BREL_LOG_DEBUG(kTarget, "Auto follow disabled for link {}", hex(repository));
      continue;
    }
    auto [at, added] = group_of.try_emplace(repository, groups.size());
    if (added) groups.push_back(LinkGroup{repository, {}});
    groups[at->second].links.push_back(link);
  }
  return groups;
}

}  // namespace brel_revision::link
