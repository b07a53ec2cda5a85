#pragma once

// The body each operation of the C interface runs, shared by its blocking export and its
// `_async` twin. An operation whose body is not built yet settles the call's repository
// (when the operation works on one) and then completes with -1 and "operation not
// implemented yet: <export name>". A body that exists specialises OperationBody for its
// argument record here:
//
//   template <> struct OperationBody<BrelFileStageArgs> {
//     static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelFileStageArgs> input);
//   };

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "brel/call_delegation/frame.h"
#include "brel/include/brel.h"

namespace brel::operations {

// The export name of each operation ("brel_file_stage").
template <typename Args>
struct OperationName;
#define BREL_OPERATION(name, Args)                    \
  template <>                                         \
  struct OperationName<Args> {                        \
    static constexpr std::string_view value = #name;  \
  };
#include "brel/operation_list.h"
#undef BREL_OPERATION

// Operations that work on the repository named by the call's globals: the call is
// refused with 89 when that path holds no repository.
template <typename Args>
struct NeedsRepository : std::false_type {};
#define BREL_NEEDS_REPOSITORY(Args) \
  template <>                       \
  struct NeedsRepository<Args> : std::true_type {};
#include "brel/repository_operations.h"
#undef BREL_NEEDS_REPOSITORY

asio::awaitable<std::int32_t> not_implemented(std::string_view name, bool needs_repository,
                                              runtime::Globals globals, std::optional<callback::EventSink> sink);

// Specialised with `static asio::awaitable<std::int32_t> run(call_delegation::CallInput<Args>)`
// for each operation whose body exists.
template <typename Args>
struct OperationBody {};

template <typename Args>
concept HasBody = requires { &OperationBody<Args>::run; };

// The operations without a body share one start that needs no typed input (so the frame
// is not compiled again for each of them): it settles the repository when the operation
// needs one, then completes with "operation not implemented yet".
struct NotBuilt {
  std::string_view name;
  bool needs_repository;
};
template <typename Args>
inline constexpr NotBuilt kNotBuilt{OperationName<Args>::value, NeedsRepository<Args>::value};
// `not_built` points to the operation's NotBuilt.
asio::awaitable<std::int32_t> start_not_built(void* not_built, call_delegation::CheckedCall call);

// Bodies that exist.
template <>
struct OperationBody<BrelServiceSetExecutableArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelServiceSetExecutableArgs> input);
};
template <>
struct OperationBody<BrelServiceSetUseAutomaticallyArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelServiceSetUseAutomaticallyArgs> input);
};
template <>
struct OperationBody<BrelRepositoryFlushArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryFlushArgs> input);
};
template <>
struct OperationBody<BrelRepositoryReleaseArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryReleaseArgs> input);
};
template <>
struct OperationBody<BrelRepositoryGcArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryGcArgs> input);
};

template <>
struct OperationBody<BrelFileStageArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelFileStageArgs> input);
};
template <>
struct OperationBody<BrelFileStageMoveArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelFileStageMoveArgs> input);
};
template <>
struct OperationBody<BrelRevisionCommitArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRevisionCommitArgs> input);
};

template <>
struct OperationBody<BrelSharedStoreCreateArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelSharedStoreCreateArgs> input);
};
template <>
struct OperationBody<BrelSharedStoreInfoArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelSharedStoreInfoArgs> input);
};
template <>
struct OperationBody<BrelSharedStoreSetUseAutomaticallyArgs> {
  static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelSharedStoreSetUseAutomaticallyArgs> input);
};

template <> struct OperationBody<BrelRepositoryCreateArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryCreateArgs> input); };
template <> struct OperationBody<BrelRepositoryInfoArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryInfoArgs> input); };
template <> struct OperationBody<BrelRepositoryConfigGetArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryConfigGetArgs> input); };
template <> struct OperationBody<BrelRepositoryMetadataSetArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryMetadataSetArgs> input); };
template <> struct OperationBody<BrelRepositoryMetadataGetArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryMetadataGetArgs> input); };
template <> struct OperationBody<BrelRepositoryMetadataClearArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryMetadataClearArgs> input); };
template <> struct OperationBody<BrelRepositoryInstanceListArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryInstanceListArgs> input); };
template <> struct OperationBody<BrelRepositoryInstancePruneArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryInstancePruneArgs> input); };
template <> struct OperationBody<BrelRepositoryUpdatePathArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryUpdatePathArgs> input); };
template <> struct OperationBody<BrelBranchCreateArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelBranchCreateArgs> input); };
template <> struct OperationBody<BrelBranchListArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelBranchListArgs> input); };
template <> struct OperationBody<BrelBranchInfoArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelBranchInfoArgs> input); };
template <> struct OperationBody<BrelBranchSwitchArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelBranchSwitchArgs> input); };
template <> struct OperationBody<BrelRevisionSyncArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRevisionSyncArgs> input); };
template <> struct OperationBody<BrelRepositoryStatusArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelRepositoryStatusArgs> input); };
template <> struct OperationBody<BrelFileInfoArgs> { static asio::awaitable<std::int32_t> run(call_delegation::CallInput<BrelFileInfoArgs> input); };

}  // namespace brel::operations
