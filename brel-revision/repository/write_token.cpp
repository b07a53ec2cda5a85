#include "brel-revision/repository/write_token.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "brel-io/blocking.h"
#include "brel-revision/repository/config.h"

namespace brel_revision::repository::write_token {

namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::filesystem::path, WriteToken> tokens;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives as long as the process
  return *instance;
}

}  // namespace

std::filesystem::path registry_key(const std::filesystem::path& path) { return path_key(path); }

WriteToken for_path(const std::filesystem::path& path) { return for_key(registry_key(path)); }

WriteToken for_key(std::filesystem::path key) {
  Registry& r = registry();
  {
    std::shared_lock read(r.lock);
    if (auto it = r.tokens.find(key); it != r.tokens.end()) return it->second;
  }
  std::unique_lock write(r.lock);
  auto [it, inserted] = r.tokens.try_emplace(std::move(key));
  if (inserted) it->second = brel_base::sync::Semaphore::create(1);
  return it->second;
}

asio::awaitable<WriteGuardRef> acquire(std::filesystem::path path) {
  auto key_job = [path = std::move(path)] { return registry_key(path); };
  WriteToken token = for_key(co_await brel_io::detail::run_blocking(std::move(key_job)));
  // The token is never closed, so the wait ends only with the permit.
  auto permit = co_await token->acquire();
  co_return std::make_shared<const WriteGuard>(std::move(*permit));
}

}  // namespace brel_revision::repository::write_token
