#pragma once

// The error mappings at the seams of the branch look-ups: the branch's own records, the
// name mapping, the server's branch information.

#include <source_location>
#include <string_view>

#include "brel-error-set/traced.h"
#include "brel-revision/branch_record.h"

namespace brel_revision::branch {

// The seams' error mappings: a success passes unchanged. A failure gains the caller's
// frame; Internal stays Internal; the not-found kinds of the table become the caller's own
// not-found kind naming what was looked for (a fresh trace); any other kind is converted
// and gains the second frame.
//
//   map_lookup_error       BranchNotFound → RevisionNotFound{specifier}; "Invalid branch
//                          specifier", then "resolving branch for revision"
//   map_store_load_error   Disconnected, AddressNotFound → BranchNotFound{id};
//                          "Failed to load data from mutable store"
//   map_name_resolve_error Disconnected, AddressNotFound → BranchNotFound{name};
//                          "Failed to resolve branch name"
//   map_remote_info_error  NotFound → BranchNotFound{id}; "Failed to get information from
//                          remote"
//   map_info_error         BranchNotFound → NotFound (79); "Nothing known about branch",
//                          then "resolving branch info"
//
// The store mappers take the mutable store's errors as well as the transport's.
brel_error_set::Traced<brel_error_set::StateError> map_lookup_error(
    brel_error_set::Traced<brel_error_set::BranchError> error, std::string_view specifier,
    std::source_location loc = std::source_location::current());
brel_error_set::Traced<brel_error_set::BranchError> map_store_load_error(
    brel_error_set::Traced<brel_error_set::TransportError> error, const Id& branch,
    std::source_location loc = std::source_location::current());
brel_error_set::Traced<brel_error_set::BranchError> map_name_resolve_error(
    brel_error_set::Traced<brel_error_set::TransportError> error, std::string_view name,
    std::source_location loc = std::source_location::current());
brel_error_set::Traced<brel_error_set::BranchError> map_remote_info_error(
    brel_error_set::Traced<brel_error_set::TransportError> error, const Id& branch,
    std::source_location loc = std::source_location::current());
brel_error_set::Traced<brel_error_set::BranchError> map_store_load_error(
    brel_error_set::Traced<brel_error_set::StorageError> error, const Id& branch,
    std::source_location loc = std::source_location::current());
brel_error_set::Traced<brel_error_set::BranchError> map_name_resolve_error(
    brel_error_set::Traced<brel_error_set::StorageError> error, std::string_view name,
    std::source_location loc = std::source_location::current());
// The new NotFound's fresh trace keeps the caller's message at the mapper's location.
brel_error_set::Traced<brel_error_set::BranchError> map_info_error(
    brel_error_set::Traced<brel_error_set::BranchError> error,
    std::source_location loc = std::source_location::current());

}  // namespace brel_revision::branch
