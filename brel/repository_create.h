#pragma once

// Creating a repository from the C interface: its name and server endpoint from the
// caller's URL, its registration on the server (unless the call is offline or local), the
// dot directory with configuration and stores, and the repository metadata with the
// name-to-id record.
//
// Order of the steps: the arguments are checked and the configuration validated first,
// then the path's write token is taken, and only then is the dot directory looked at, so
// that two creations of one path cannot both find it free. The server is asked before
// anything on disk changes; a dot directory replaced with `force` is removed only after
// that, just before the new one is made. A failure of the final store flush is the call's
// failure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "brel-revision/repository/repository.h"

namespace brel::repository_create {

namespace rp = brel_revision::repository;
using rp::ApiResult;
using rp::Id;

// The repository as the server's repository service receives it.
struct ServerRepositoryRecord {
  Id id{};
  std::string name;
  std::string description;
  Id default_branch{};
  std::string default_branch_name;
  std::string creator;
  std::uint64_t created = 0;  // Unix seconds
  friend bool operator==(const ServerRepositoryRecord&, const ServerRepositoryRecord&) = default;
};

// What the creation needs of a server: a connection to an endpoint, its repository
// service, and the service's create call.
class RepositoryService {
 public:
  virtual ~RepositoryService() = default;
  virtual asio::awaitable<ApiResult<void>> create_repository(ServerRepositoryRecord record) = 0;
};
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The authenticated user's identity text; may be empty.
  virtual std::string identity() const = 0;
  virtual asio::awaitable<ApiResult<std::shared_ptr<RepositoryService>>> repository_service() = 0;
};
class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  virtual asio::awaitable<ApiResult<std::shared_ptr<ServerConnection>>> connect(std::string endpoint,
                                                                                std::string identity) = 0;
};
// The connector while the process has no transport: every connection fails with NoRemote.
std::shared_ptr<ServerConnector> no_server();

// The call's arguments and settings.
struct CreateInput {
  std::string repository_path;
  std::string working_directory;
  std::string identity;
  bool force = false;
  bool offline = false;
  bool local = false;
  bool in_memory = false;
  std::string repository_url;
  std::string description;
  std::string id;
  std::uint32_t vfs = 0;
  std::uint32_t use_shared_store = 0;
  std::string shared_store_path;
};

struct CreatedRepository {
  Id id{};
  std::string name;
  std::filesystem::path path;
};

// Flushes the new repository's stores; replaced by tests.
using FlushStores = std::function<asio::awaitable<ApiResult<void>>(rp::RepositoryRef)>;

// Runs the creation; see the top of this header. The returned repository is what the
// "repositoryCreate" event reports.
asio::awaitable<ApiResult<CreatedRepository>> create_repository(CreateInput input,
                                                                std::shared_ptr<ServerConnector> server,
                                                                FlushStores flush = {});

}  // namespace brel::repository_create
