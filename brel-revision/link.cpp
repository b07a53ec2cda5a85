#include "brel-revision/link.h"

#include <utility>

#include "brel-revision/path.h"

namespace brel_revision::link {

namespace es = brel_error_set;

asio::awaitable<Result<util::path::SharedNodePath>> link_source_path(node::Node entry,
                                                                     std::shared_ptr<LinkedStates> linked) {
  auto load_task = linked->load(entry.address.hash);
  BREL_CO_TRY_CTX(auto tree, co_await std::move(load_task), "Failed deserializing state");

  auto path_task = tree->node_path(entry.child);
  BREL_CO_TRY_CTX(auto text, co_await std::move(path_task), "Failed resolving link node");

  BREL_CO_TRY_CTX(auto normalized, path::to_repository_path(text), "Invalid link source path");
  co_return std::move(normalized);
}

}  // namespace brel_revision::link
