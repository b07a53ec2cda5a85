// Content writes: a buffer, a working-tree file, a resolved write. Each is cut into
// fragments by the fragment engine and stored through the fragment store
// (fragment_store.h), whose names this namespace carries too (`write::store_fragment`,
// `write::put_fragment`).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "brel-base/retry.h"
#include "brel-storage/retry_sleep.h"
#include "brel-storage/error.h"
#include "brel-storage/fragment.h"
#include "brel-storage/immutable_store.h"
#include "brel-storage/in_flight_uploads.h"
#include "brel-storage/remote.h"
#include "brel-storage/concurrency.h"
#include "brel-storage/store_types.h"
#include "brel-storage/fragment_store.h"
#include "brel-storage/write_tracker.h"

namespace brel_storage::write {

// The fragment store under the names the content writes use.
using fragment_store::RetrySleep;
using fragment_store::query_match;
using fragment_store::FragmentPut;
using fragment_store::PutOutcome;
using fragment_store::put_fragment;
using fragment_store::FragmentStoreArgs;
using fragment_store::StoreFragmentOutcome;
using fragment_store::store_fragment;
using fragment_store::WriteOptions;
using fragment_store::WriteResult;
using fragment_store::PendingHash;
using fragment_store::PendingHashRef;
using fragment_store::new_pending_hash;
using fragment_store::mark_pending_published;
using fragment_store::pending_hash_published;
using fragment_store::SingleFragment;
using fragment_store::single_fragment_address;
using fragment_store::chunk_header;
using fragment_store::WriteRequest;
using fragment_store::FileWriteRequest;
using fragment_store::UploadOutcome;
using fragment_store::upload_fragment;

// The process-wide gauge of content writes in progress and its high-water mark.
uint64_t writes_in_progress();
uint64_t writes_in_progress_high_water();
// Counts a write in for its lifetime (nothing when constructed inactive).
class WriteGauge {
 public:
  explicit WriteGauge(bool active = true);
  WriteGauge(WriteGauge&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  WriteGauge& operator=(WriteGauge&&) = delete;
  ~WriteGauge();

 private:
  bool active_ = false;
};

// Stores the content: one fragment up to 262144 bytes, chunks and a fragment list above.
// With `address_only` only the address is computed. Empty content is refused by the
// fragment store ("zero size or zero hash buffers can not be stored").
asio::awaitable<Result<WriteResult>> write_buffer(WriteRequest request);

// As write_buffer, but with a remote the resolve key travels with the store of the
// content's top fragment, so that the server publishes it with the content
// (`published_remote`). The key is not used without a remote.
asio::awaitable<Result<WriteResult>> write_resolved(WriteRequest request, fragment::Hash key);

// Stores a file's content (or only computes its address): an empty file is the zero
// address with the request's context and stores nothing; a file up to 262144 bytes is read
// whole and written as one buffer; a larger one is streamed through the file chunker.
asio::awaitable<Result<WriteResult>> write_file(FileWriteRequest request);

// The address a file's content gets when it is stored with content-defined chunking under
// the context; nothing is stored. Failures carry the frame "hashing file".
asio::awaitable<Result<WriteResult>> file_hash(std::filesystem::path path,
                                               fragment::Partition partition,
                                               fragment::Context context);

// The store of a resolved file write: refuses a zero key and `address_only` before the
// file is opened, then stores the file (a small one with the key handed to the store of
// its fragment, a large one streamed as by write_file). Publishing the mapping key →
// address afterwards, or removing it for an empty file (size 0 in the result), is the
// caller's, through the resolve mapping.
asio::awaitable<Result<WriteResult>> put_file_resolved(FileWriteRequest request, fragment::Hash key);

// The checks of every resolved write: a zero key and `address_only` are refused.
Result<void> check_resolved_write(const WriteOptions& options, const fragment::Hash& key,
                                  std::source_location loc = std::source_location::current());

}  // namespace brel_storage::write
