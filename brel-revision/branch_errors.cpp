#include "brel-revision/branch_errors.h"

#include <string>
#include <utility>

namespace brel_revision::branch {

namespace es = brel_error_set;

namespace {

// Passes Internal on with the frame; anything else converted by kind with both frames.
template <class Target, class E>
es::Traced<Target> converted(es::Traced<E>&& error, std::string_view second_frame, std::source_location loc) {
  if (error.inner.template is<es::Internal>()) return es::convert<Target>(std::move(error));
  return es::convert<Target>(std::move(error), es::Location::at(loc, second_frame));
}

}  // namespace

es::Traced<es::StateError> map_lookup_error(es::Traced<es::BranchError> error, std::string_view specifier,
                                            std::source_location loc) {
  error.push_context("Invalid branch specifier", loc);
  if (error.inner.is<es::BranchNotFound>())
    return es::Traced<es::StateError>::make(es::RevisionNotFound{std::string(specifier)}, loc);
  return converted<es::StateError>(std::move(error), "resolving branch for revision", loc);
}

namespace {

template <class E>
es::Traced<es::BranchError> store_load_error(es::Traced<E> error, const Id& branch, std::source_location loc) {
  error.push_context("Failed to load data from mutable store", loc);
  if (error.inner.template is<es::Disconnected>() || error.inner.template is<es::AddressNotFound>())
    return es::Traced<es::BranchError>::make(es::BranchNotFound{id_text(branch)}, loc);
  return converted<es::BranchError>(std::move(error), "Failed to load data from mutable store", loc);
}

template <class E>
es::Traced<es::BranchError> name_resolve_error(es::Traced<E> error, std::string_view name, std::source_location loc) {
  error.push_context("Failed to resolve branch name", loc);
  if (error.inner.template is<es::Disconnected>() || error.inner.template is<es::AddressNotFound>())
    return es::Traced<es::BranchError>::make(es::BranchNotFound{std::string(name)}, loc);
  return converted<es::BranchError>(std::move(error), "Failed to resolve branch name", loc);
}

}  // namespace

es::Traced<es::BranchError> map_store_load_error(es::Traced<es::TransportError> error, const Id& branch,
                                                 std::source_location loc) {
  return store_load_error(std::move(error), branch, loc);
}

es::Traced<es::BranchError> map_store_load_error(es::Traced<es::StorageError> error, const Id& branch,
                                                 std::source_location loc) {
  return store_load_error(std::move(error), branch, loc);
}

es::Traced<es::BranchError> map_name_resolve_error(es::Traced<es::TransportError> error, std::string_view name,
                                                   std::source_location loc) {
  return name_resolve_error(std::move(error), name, loc);
}

es::Traced<es::BranchError> map_name_resolve_error(es::Traced<es::StorageError> error, std::string_view name,
                                                   std::source_location loc) {
  return name_resolve_error(std::move(error), name, loc);
}

es::Traced<es::BranchError> map_info_error(es::Traced<es::BranchError> error, std::source_location loc) {
  constexpr std::string_view kMessage = "Nothing known about branch";
  error.push_context(kMessage, loc);
  if (error.inner.is<es::BranchNotFound>()) {
    auto missing = es::Traced<es::BranchError>::make(es::NotFound{}, loc);
    missing.push_context(kMessage, loc);
    return missing;
  }
  return converted<es::BranchError>(std::move(error), "resolving branch info", loc);
}

es::Traced<es::BranchError> map_remote_info_error(es::Traced<es::TransportError> error, const Id& branch,
                                                  std::source_location loc) {
  error.push_context("Failed to get information from remote", loc);
  if (error.inner.is<es::NotFound>())
    return es::Traced<es::BranchError>::make(es::BranchNotFound{id_text(branch)}, loc);
  return converted<es::BranchError>(std::move(error), "Failed to get information from remote", loc);
}

}  // namespace brel_revision::branch
