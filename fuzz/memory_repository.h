// An immutable store in memory for the fuzz targets that read stored content, and a way to
// run the library's tasks to their end.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "brel-base/test_support/run.h"
#include "brel-revision/immutable.h"
#include "brel-storage/local/immutable_store.h"

namespace brel_fuzz {

template <class T>
T run(asio::awaitable<T> task) {
  return brel_base::test_support::run(std::move(task));
}

// One repository for the whole run: stored content only grows, and every input names what
// it reads by the hash of what it stored.
inline brel_revision::immutable::RepositoryRef memory_repository() {
  static const brel_revision::immutable::RepositoryRef repository = [] {
    brel_storage::local::immutable_store::RepositoryStoreOptions options;
    auto store = run(brel_storage::local::immutable_store::create_for_repository(options));
    if (!store) std::abort();
    return std::make_shared<const brel_revision::immutable::Repository>(*store, brel_revision::immutable::Partition{});
  }();
  return repository;
}

// Stores the bytes as content of their own; their address, none when the store refused
// them (the input is then of no use to the target).
inline std::optional<brel_revision::immutable::Address> store_content(std::span<const std::uint8_t> bytes) {
  namespace im = brel_revision::immutable;
  auto written = run(im::write_content(im::WriteOptions{}, memory_repository(), im::Bytes::copy_of(bytes), im::Context{}));
  if (!written) return std::nullopt;
  return written->address;
}

}  // namespace brel_fuzz
