#include "brel-revision/commit_metadata.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "brel-base/env.h"
#include "brel-base/text.h"

namespace brel_revision::commit {

namespace es = brel_error_set;
namespace md = metadata;

namespace {

constexpr const char* kSetFailed = "Failed setting revision metadata";

class AlwaysRequired final : public IdentityRemote {
 public:
  std::uint64_t identity_required() const override { return 1; }
};

// Whether the commit may go on without an identity.
asio::awaitable<CommitResult<void>> check_identity_not_needed(const IdentityRemoteLookup& lookup) {
  if (!lookup) co_return CommitResult<void>{};
  auto asking = lookup();
  IdentityRemoteOutcome remote = co_await std::move(asking);
  if (!remote) {
    if (remote.error().inner.is<es::NoRemote>()) co_return CommitResult<void>{};
  } else if (*remote && (*remote)->identity_required() == 0) {
    co_return CommitResult<void>{};
  }
  co_return es::fail<es::CommitError>(es::MissingIdentity{});
}

}  // namespace

CommitResult<std::vector<std::uint8_t>> host_value_bytes(std::uint32_t type, std::string_view value) {
  if (type < 1 || type > 6) return es::fail_message("Unsupported metadata type");
  if (type == 2) {
    const bool on = value == "1" || brel_base::text::ascii_lower(value) == "true";
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(on ? 1 : 0)};
  }
  auto bytes = BREL_TRY_CTX(md::parse_value(value, static_cast<md::MetadataValueKind>(type)), kSetFailed);
  return bytes;
}

asio::awaitable<CommitResult<md::Metadata>> set_revision_metadata(RevisionMetadataInput input,
                                                                 md::Metadata metadata) {
  const std::optional<std::string_view> changelist = brel_base::env::text("BREL_P4_CHANGELIST");

  BREL_CO_CHECK_CTX(md::set_branch_id(metadata, input.branch), kSetFailed);
  BREL_CO_CHECK_CTX(metadata.set_timestamp(input.timestamp), kSetFailed);
  BREL_CO_CHECK_CTX(metadata.set_text("message", input.message), kSetFailed);

  if (!input.identity.empty()) {
    if (md::lacks_text(metadata, "created-by")) {
      BREL_CO_CHECK_CTX(metadata.set_text("created-by", input.identity), kSetFailed);
    }
    BREL_CO_CHECK_CTX(metadata.set_text("committed-by", input.identity), kSetFailed);
  } else {
    auto checking = check_identity_not_needed(input.identity_remote);
    BREL_CO_CHECK(co_await std::move(checking));
  }

  if (changelist && !changelist->empty()) {
    BREL_CO_CHECK_CTX(metadata.set_text("p4-changelist", *changelist), kSetFailed);
  }

  const HostMetadata& host = input.host;
  const std::size_t count = std::min({host.keys.size(), host.values.size(), host.types.size()});
  for (std::size_t i = 0; i < count; ++i) {
    BREL_CO_TRY(auto bytes, host_value_bytes(host.types[i], host.values[i]));
    BREL_CO_CHECK_CTX(metadata.set_typed(host.keys[i], bytes, host.types[i]), kSetFailed);
  }
  co_return metadata;
}

asio::awaitable<CommitResult<md::Metadata>> load_and_set_revision_metadata(RevisionMetadataInput input,
                                                                          state::StateRef staged,
                                                                          immutable::RepositoryRef content) {
  md::Metadata start;
  const Hash address = staged->metadata_address();
  if (address != Hash{}) {
    auto reading = md::read_metadata(content, address);
    BREL_CO_TRY_CTX(start, co_await std::move(reading), "Failed to deserialize metadata");
  }
  auto filling = set_revision_metadata(std::move(input), std::move(start));
  co_return co_await std::move(filling);
}

IdentityRemoteLookup repository_identity_remote(repository::RepositoryRef repository) {
  return [repository]() -> asio::awaitable<IdentityRemoteOutcome> {
    auto connecting = repository::remote_connection(repository);
    repository::ConnectionOutcome connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection).error());
    // TODO(lead): ask the connection once it says whether commits need an identity.
    co_return std::make_shared<const AlwaysRequired>();
  };
}

}  // namespace brel_revision::commit
