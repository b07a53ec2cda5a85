#include "brel-storage/chunker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "brel-storage/concurrency.h"

namespace brel_storage::chunker {

namespace rt = brel_base::runtime;
using brel_base::sync::Semaphore;

namespace {

constexpr std::array<uint64_t, 256> kGear = {
    0x3b5d3c7d207e37dcULL, 0x784d68ba91123086ULL, 0xcd52880f882e7298ULL, 0xeacf8e4e19fdcca7ULL,
    0xc31f385dfbd1632bULL, 0x1d5f27001e25abe6ULL, 0x83130bde3c9ad991ULL, 0xc4b225676e9b7649ULL,
    0xaa329b29e08eb499ULL, 0xb67fcbd21e577d58ULL, 0x0027baaada2acf6bULL, 0xe3ef2d5ac73c2226ULL,
    0x0890f24d6ed312b7ULL, 0xa809e036851d7c7eULL, 0xf0a6fe5e0013d81bULL, 0x1d026304452cec14ULL,
    0x03864632648e248fULL, 0xcdaacf3dcd92b9b4ULL, 0xf5e012e63c187856ULL, 0x8862f9d3821c00b6ULL,
    0xa82f7338750f6f8aULL, 0x1e583dc6c1cb0b6fULL, 0x7a3145b69743a7f1ULL, 0xabb20fee404807ebULL,
    0xb14b3cfe07b83a5dULL, 0xb9dc27898adb9a0fULL, 0x3703f5e91baa62beULL, 0xcf0bb866815f7d98ULL,
    0x3d9867c41ea9dcd3ULL, 0x1be1fa65442bf22cULL, 0x14300da4c55631d9ULL, 0xe698e9cbc6545c99ULL,
    0x4763107ec64e92a5ULL, 0xc65821fc65696a24ULL, 0x76196c064822f0b7ULL, 0x485be841f3525e01ULL,
    0xf652bc9c85974ff5ULL, 0xcad8352face9e3e9ULL, 0x2a6ed1dceb35e98eULL, 0xc6f483badc11680fULL,
    0x3cfd8c17e9cf12f1ULL, 0x89b83c5e2ea56471ULL, 0xae665cfd24e392a9ULL, 0xec33c4e504cb8915ULL,
    0x3fb9b15fc9fe7451ULL, 0xd7fd1fd1945f2195ULL, 0x31ade0853443efd8ULL, 0x255efc9863e1e2d2ULL,
    0x10eab6008d5642cfULL, 0x46f04863257ac804ULL, 0xa52dc42a789a27d3ULL, 0xdaaadf9ce77af565ULL,
    0x6b479cd53d87febbULL, 0x6309e2d3f93db72fULL, 0xc5738ffbaa1ff9d6ULL, 0x6bd57f3f25af7968ULL,
    0x67605486d90d0a4aULL, 0xe14d0b9663bfbdaeULL, 0xb7bbd8d816eb0414ULL, 0xdef8a4f16b35a116ULL,
    0xe7932d85aaaffed6ULL, 0x08161cbae90cfd48ULL, 0x855507beb294f08bULL, 0x91234ea6ffd399b2ULL,
    0xad70cf4b2435f302ULL, 0xd289a97565bc2d27ULL, 0x8e558437ffca99deULL, 0x96d2704b7115c040ULL,
    0x0889bbcdfc660e41ULL, 0x5e0d4e67dc92128dULL, 0x72a9f8917063ed97ULL, 0x438b69d409e016e3ULL,
    0xdf4fed8a5d8a4397ULL, 0x00f41dcf41d403f7ULL, 0x4814eb038e52603fULL, 0x9dafbacc58e2d651ULL,
    0xfe2f458e4be170afULL, 0x4457ec414df6a940ULL, 0x06e62f1451123314ULL, 0xbd1014d173ba92ccULL,
    0xdef318e25ed57760ULL, 0x9fea0de9dfca8525ULL, 0x459de1e76c20624bULL, 0xaeec189617e2d666ULL,
    0x126a2c06ab5a83cbULL, 0xb1321532360f6132ULL, 0x65421503dbb40123ULL, 0x2d67c287ea089ab3ULL,
    0x6c93bff5a56bd6b6ULL, 0x4ffb2036cab6d98dULL, 0xce7b785b1be7ad4fULL, 0xedb42ef6189fd163ULL,
    0xdc905288703988f6ULL, 0x365f9c1d2c691884ULL, 0xc640583680d99bfeULL, 0x3cd4624c07593ec6ULL,
    0x7f1ea8d85d7c5805ULL, 0x014842d480b57149ULL, 0x0b649bcb5a828688ULL, 0xbcd5708ed79b18f0ULL,
    0xe987c862fbd2f2f0ULL, 0x982731671f0cd82cULL, 0xbaf13e8b16d8c063ULL, 0x8ea3109cbd951bbaULL,
    0xd141045bfb385cadULL, 0x2acbc1a0af1f7d30ULL, 0xe6444d89df03bfdfULL, 0xa18cc771b8188ff9ULL,
    0x9834429db01c39bbULL, 0x214add07fe086a1fULL, 0x8f07c19b1f6b3ff9ULL, 0x56a297b1bf4ffe55ULL,
    0x94d558e493c54fc7ULL, 0x40bfc24c764552cbULL, 0x931a706f8a8520cbULL, 0x32229d322935bd52ULL,
    0x2560d0f5dc4fefafULL, 0x9dbcc48355969bb6ULL, 0x0fd81c3985c0b56aULL, 0xe03817e1560f2bdaULL,
    0xc1bb4f81d892b2d5ULL, 0xb0c4864f4e28d2d7ULL, 0x3ecc49f9d9d6c263ULL, 0x51307e99b52ba65eULL,
    0x8af2b688da84a752ULL, 0xf5d72523b91b20b6ULL, 0x6d95ff1ff4634806ULL, 0x562f21555458339aULL,
    0xc0ce47f889336346ULL, 0x487823e5089b40d8ULL, 0xe4727c7ebc6d9592ULL, 0x5a8f7277e94970baULL,
    0xfca2f406b1c8bb50ULL, 0x5b1f8a95f1791070ULL, 0xd304af9fc9028605ULL, 0x5440ab7fc930e748ULL,
    0x312d25fbca2ab5a1ULL, 0x10f4a4b234a4d575ULL, 0x90301d55047e7473ULL, 0x3b6372886c61591eULL,
    0x293402b77c444e06ULL, 0x451f34a4d3e97dd7ULL, 0x3158d814d81bc57bULL, 0x034942425b9bda69ULL,
    0xe2032ff9e532d9bbULL, 0x62ae066b8b2179e5ULL, 0x9545e10c2f8d71d8ULL, 0x7ff7483eb2d23fc0ULL,
    0x00945fcebdc98d86ULL, 0x8764bbbe99b26ca2ULL, 0x1b1ec62284c0bfc3ULL, 0x58e0fcc4f0aa362bULL,
    0x5f4abefa878d458dULL, 0xfd74ac2f9607c519ULL, 0xa4e3fb37df8cbfa9ULL, 0xbf697e43cac574e5ULL,
    0x86f14a3f68f4cd53ULL, 0x24a23d076f1ce522ULL, 0xe725cd8048868cc8ULL, 0xbf3c729eb2464362ULL,
    0xd8f6cd57b3cc1ed8ULL, 0x6329e52425541577ULL, 0x62aa688ad5ae1ac0ULL, 0x0a242566269bf845ULL,
    0x168b1a4753aca74bULL, 0xf789afefff2e7e3cULL, 0x6c3362093b6fccdbULL, 0x4ce8f50bd28c09b2ULL,
    0x006a2db95ae8aa93ULL, 0x975b0d623c3d1a8cULL, 0x18605d3935338c5bULL, 0x5bb6f6136cad3c71ULL,
    0x0f53a20701f8d8a6ULL, 0xab8c5ad2e7e93c67ULL, 0x40b5ac5127acaa29ULL, 0x8c7bf63c2075895fULL,
    0x78bd9f7e014a805cULL, 0xb2c9e9f4f9c8c032ULL, 0xefd6049827eb91f3ULL, 0x2be459f482c16fbdULL,
    0xd92ce0c5745aaa8cULL, 0x0aaa8fb298d965b9ULL, 0x2b37f92c6c803b15ULL, 0x8c54a5e94e0f0e78ULL,
    0x95f9b6e90c0a3032ULL, 0xe7939faa436c7874ULL, 0xd16bfe8f6a8a40c9ULL, 0x44982b86263fd2faULL,
    0xe285fb39f984e583ULL, 0x779a8df72d7619d3ULL, 0xf2d79a8de8d5dd1eULL, 0xd1037354d66684e2ULL,
    0x004c82a4e668a8e5ULL, 0x31d40a7668b044e6ULL, 0xd70578538bd02c11ULL, 0xdb45431078c5f482ULL,
    0x977121bb7f6a51adULL, 0x73d5ccbd34eff8ddULL, 0xe437a07d356e17cdULL, 0x47b2782043c95627ULL,
    0x9fb251413e41d49aULL, 0xccd70b60652513d3ULL, 0x1c95b31e8a1b49b2ULL, 0xcae73dfd1bcb4c1bULL,
    0x34d98331b1f5b70fULL, 0x784e39f22338d92fULL, 0x18613d4a064df420ULL, 0xf1d8dae25f0bcebeULL,
    0x33f77c15ae855efcULL, 0x3c88b3b912eb109cULL, 0x956a2ec96bafeea5ULL, 0x1aa005b5e0ad0e87ULL,
    0x5500d70527c4bb8eULL, 0xe36c57196421cc44ULL, 0x13c4d286cc36ee39ULL, 0x5654a23d818b2a81ULL,
    0x77b1dc13d161abdcULL, 0x734f44de5f8d5eb5ULL, 0x60717e174a6c89a2ULL, 0xd47d9649266a211eULL,
    0x5b13a4322bb69e90ULL, 0xf7669609f8b5fc3cULL, 0x21e6ac55bedcdac9ULL, 0x9b56b62b61166deaULL,
    0xf48f66b939797e9cULL, 0x35f332f9c0e6ae9aULL, 0xcc733f6a9a878db0ULL, 0x3da161e41cc108c2ULL,
    0xb7d74ae535914d51ULL, 0x4d493b0b11d36469ULL, 0xce264d1dfba9741aULL, 0xa9d1f2dc7436dc06ULL,
    0x70738016604c2a27ULL, 0x231d36e96e93f3d5ULL, 0x7666881197838d19ULL, 0x4a2a83090aaad40cULL,
    0xf1e761591668b35dULL, 0x7363236497f730a7ULL, 0x301080e37379dd4dULL, 0x502dea2971827042ULL,
    0xc2c5eb858f32625fULL, 0x786afb9edfafbdffULL, 0xdaee0d868490b2a4ULL, 0x617366b3268609f6ULL,
    0xae0e35a0fe46173eULL, 0xd1a07de93e824f11ULL, 0x079b8b115ea4cca8ULL, 0x93a99274558faebbULL,
    0xfb1e6e22e08a03b3ULL, 0xea635fdba3698dd0ULL, 0xcf53659328503a5cULL, 0xcde3b31e6fd5d780ULL,
    0x8e3e4221d3614413ULL, 0xef14d0d86bf1a22cULL, 0xe1d830d3f16c5ddbULL, 0xaabd2b2a451504e1ULL,
};

constexpr std::array<uint64_t, 256> shifted(const std::array<uint64_t, 256>& table) {
  std::array<uint64_t, 256> out{};
  for (size_t i = 0; i < table.size(); ++i) out[i] = table[i] << 1;
  return out;
}
constexpr std::array<uint64_t, 256> kGearShifted = shifted(kGear);

constexpr std::array<uint64_t, 26> kMasks = {
    0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL, 0x0000000000000000ULL,
    0x0000000000000000ULL, 0x0000000001804110ULL, 0x0000000001803110ULL, 0x0000000018035100ULL,
    0x0000001800035300ULL, 0x0000019000353000ULL, 0x0000590003530000ULL, 0x0000d90003530000ULL,
    0x0000d90103530000ULL, 0x0000d90303530000ULL, 0x0000d90313530000ULL, 0x0000d90f03530000ULL,
    0x0000d90303537000ULL, 0x0000d90703537000ULL, 0x0000d90707537000ULL, 0x0000d91707537000ULL,
    0x0000d91747537000ULL, 0x0000d91767537000ULL, 0x0000d93767537000ULL, 0x0000d93777537000ULL,
    0x0000d93777577000ULL, 0x0000db3777577000ULL,
};

// Average 2^16 with normalisation level 1: the stricter mask below the average size, the
// looser one above it.
constexpr unsigned kAvgBits = 16;
constexpr unsigned kLevel = 1;
constexpr uint64_t kMaskSmall = kMasks[kAvgBits + kLevel];
constexpr uint64_t kMaskLarge = kMasks[kAvgBits - kLevel];
constexpr uint64_t kMaskSmallShifted = kMaskSmall << 1;
constexpr uint64_t kMaskLargeShifted = kMaskLarge << 1;

// Budget bytes and buffer shapes of a file chunker. A large file's buffer is the headroom
// and four reads; the chunker's own budget pays for two of them, the current buffer and
// the next one read while the current one is cut (its tail is carried into the next), so
// that a chunker never waits for budget that other waiting chunkers hold.
constexpr uint64_t kOneBufferLimit = 524288;
constexpr uint64_t kBlockLength = 262144;
constexpr uint64_t kTwoBufferHeadroom = 262144;
constexpr uint64_t kTwoBufferLength = kTwoBufferHeadroom + FileChunker::kBlocksPerBuffer * kBlockLength;
constexpr uint64_t kOwnBuffers = 2;
constexpr uint64_t kTwoBufferBudget = kOwnBuffers * kTwoBufferLength;

}  // namespace

const std::array<uint64_t, 256>& gear() { return kGear; }
const std::array<uint64_t, 256>& gear_shifted() { return kGearShifted; }
const std::array<uint64_t, 26>& masks() { return kMasks; }

// Two bytes per step: the hash moves two places per step, the even byte through the
// shifted table (tested against the shifted mask), the odd byte through the plain one.
Cut cut(std::span<const uint8_t> data) {
  uint64_t remaining = data.size();
  if (remaining <= MIN_SIZE) return {remaining, 0};
  uint64_t center = AVG_SIZE;
  if (remaining > MAX_SIZE) {
    remaining = MAX_SIZE;
  } else if (remaining < center) {
    center = remaining;
  }
  const uint8_t* s = data.data();
  uint64_t index = MIN_SIZE / 2;
  uint64_t hash = 0;
  const uint64_t center_half = center / 2;
  for (; index < center_half; ++index) {
    const uint64_t a = index * 2;
    hash = (hash << 2) + kGearShifted[s[a]];
    if ((hash & kMaskSmallShifted) == 0) return {a, hash};
    hash += kGear[s[a + 1]];
    if ((hash & kMaskSmall) == 0) return {a + 1, hash};
  }
  const uint64_t remaining_half = remaining / 2;
  for (; index < remaining_half; ++index) {
    const uint64_t a = index * 2;
    hash = (hash << 2) + kGearShifted[s[a]];
    if ((hash & kMaskLargeShifted) == 0) return {a, hash};
    hash += kGear[s[a + 1]];
    if ((hash & kMaskLarge) == 0) return {a + 1, hash};
  }
  return {remaining, hash};
}

ChunkMode mode_for_fixed_size(uint64_t fixed_size_chunk) {
  if (fixed_size_chunk == 0) return ChunkMode{false, 0};
  return ChunkMode{true, std::min<uint64_t>(fixed_size_chunk, MAX_SIZE)};
}

std::vector<Range> split_span(std::span<const uint8_t> content, ChunkMode mode) {
  std::vector<Range> out;
  const uint64_t length = content.size();
  if (length == 0) return out;
  if (mode.fixed) {
    const uint64_t step = std::max<uint64_t>(mode.step, 1);
    out.reserve(length / step + 1);
    for (uint64_t start = 0; start < length; start += step) {
      out.push_back({start, std::min(start + step, length)});
    }
    return out;
  }
  out.reserve(length / AVG_SIZE + 1);
  uint64_t p = 0;
  while (p < length) {
    const Cut c = cut(content.subspan(p));
    out.push_back({p, p + c.length});
    p += c.length;
  }
  return out;
}

std::vector<Range> split(Bytes content, bool fixed, uint64_t step) {
  std::vector<Range> out = split_span(content.span(), ChunkMode{fixed, step});
  content.reset();
  return out;
}

// ---------------------------------------------------------------------------------------
// FileChunker

namespace {

// Read buffers a large file's chunker keeps for reuse: memory the process has touched once
// costs no page faults when it is read into again.
struct BufferCache {
  std::mutex mutex;
  std::vector<std::unique_ptr<uint8_t[]>> free;
  // Enough for the buffers a file pass keeps busy at once (its unfinished chunk tasks
  // and the reads ahead); more are given back.
  static constexpr size_t kKeep = 24;
};

// A buffer that carries the permit it was granted: the permit goes back (and the memory to
// the cache, while the cache exists) when the last slice of the buffer is dropped.
Bytes permitted_buffer(uint64_t length, std::optional<SemaphorePermit> budget,
                       const std::shared_ptr<BufferCache>& cache = nullptr,
                       std::shared_ptr<const void> keep_alive = nullptr) {
  struct Holder {
    std::shared_ptr<const void> keep_alive;  // goes last, after the permit
    std::unique_ptr<uint8_t[]> data;
    std::optional<SemaphorePermit> budget;
    std::weak_ptr<BufferCache> cache;
    ~Holder() {
      auto c = cache.lock();
      if (!c) return;
      std::lock_guard lock(c->mutex);
      if (c->free.size() < BufferCache::kKeep) c->free.push_back(std::move(data));
    }
  };
  auto holder = std::make_shared<Holder>();
  if (cache) {
    std::lock_guard lock(cache->mutex);
    if (!cache->free.empty()) {
      holder->data = std::move(cache->free.back());
      cache->free.pop_back();
    }
  }
  if (!holder->data) holder->data = std::make_unique_for_overwrite<uint8_t[]>(length == 0 ? 1 : length);
  holder->budget = std::move(budget);
  holder->cache = cache;
  holder->keep_alive = std::move(keep_alive);
  uint8_t* data = holder->data.get();
  return Bytes::adopt(std::shared_ptr<uint8_t[]>(std::move(holder), data), length);
}

}  // namespace

// One buffer slot paid for by the chunker's own permit, which lives as long as the slot can
// be in use, and the buffers kept for reuse.
struct FileChunker::Reserve {
  std::shared_ptr<Semaphore> slots = Semaphore::create(kOwnBuffers);
  std::optional<SemaphorePermit> backing;
  std::shared_ptr<BufferCache> cache = std::make_shared<BufferCache>();
};

asio::awaitable<FileChunker> FileChunker::create(ChunkMode mode, content::OpenedFile file,
                                                 uint64_t file_size) {
  const bool two = file_size > kOneBufferLimit;
  const uint64_t length = two ? kTwoBufferLength : file_size;
  const uint64_t budget = two ? kTwoBufferBudget : file_size + std::min(file_size, MAX_SIZE);
  std::optional<SemaphorePermit> permit = co_await concurrency::acquire_budget(budget);

  FileChunker c;
  c.mode_ = mode;
  if (c.mode_.fixed && c.mode_.step == 0) c.mode_.step = MAX_SIZE;
  c.file_ = std::move(file);
  c.file_size_ = file_size;
  c.buffer_length_ = length;
  c.headroom_ = two ? kTwoBufferHeadroom : 0;
  c.base_ = c.headroom_;
  c.budget_permits_ = permit ? permit->count() : 0;
  if (two) {
    c.reserve_ = std::make_shared<Reserve>();
    c.reserve_->backing = std::move(permit);
  } else {
    // The one buffer keeps the whole permit.
    c.current_ = permitted_buffer(length, std::move(permit));
  }
  co_return c;
}

void FileChunker::cut_window() {
  const uint8_t* window = current_.data() + base_;
  uint64_t p = 0;
  if (mode_.fixed) {
    const uint64_t step = mode_.step;
    while (p < data_length_) {
      const uint64_t r = data_length_ - p;
      uint64_t taken = 0;
      if (r >= step) {
        taken = step;
      } else if (end_of_input_) {
        taken = r;
      } else {
        break;
      }
      ready_.emplace_back(base_ + p, taken);
      p += taken;
    }
  } else {
    // A chunk cut with at least the largest chunk's length of data ahead of it is the
    // chunk the whole-file cut gives; a shorter tail waits for the next block.
    while (p < data_length_ && (end_of_input_ || data_length_ >= p + MAX_SIZE)) {
      const Cut c = cut(std::span<const uint8_t>(window + p, data_length_ - p));
      ready_.emplace_back(base_ + p, c.length);
      p += c.length;
    }
  }
  consumed_ = p;
}

void FileChunker::install_buffer(Bytes buffer, uint64_t bytes_read) {
  const uint64_t carry = data_length_ - consumed_;
  if (carry != 0) {
    std::memcpy(buffer.mutable_data() + headroom_ - carry, current_.data() + base_ + consumed_,
                carry);
  }
  // The old buffer stays alive as long as chunks cut from it do.
  current_ = std::move(buffer);
  window_offset_ += consumed_;
  base_ = headroom_ - carry;
  data_length_ = carry + bytes_read;
  consumed_ = 0;
}

std::optional<Bytes> FileChunker::try_buffer() {
  std::shared_ptr<Reserve> reserve = reserve_;
  // A slot's buffer keeps the reserve, so that its backing permit outlives every buffer it
  // pays for.
  if (auto slot = reserve->slots->try_acquire_now(1)) {
    return permitted_buffer(buffer_length_, std::move(*slot), reserve->cache, reserve);
  }
  const uint64_t n = concurrency::budget_permits_for(buffer_length_);
  if (auto permit = concurrency::global_budget()->try_acquire_now(n)) {
    return permitted_buffer(buffer_length_, std::move(*permit), reserve->cache);
  }
  return std::nullopt;
}

asio::awaitable<Bytes> FileChunker::wait_buffer() {
  if (auto b = try_buffer()) co_return std::move(*b);
  std::shared_ptr<Reserve> reserve = reserve_;
  std::optional<SemaphorePermit> permit = co_await concurrency::acquire_chunk_permit(buffer_length_, reserve->slots);
  std::shared_ptr<const void> keep_alive;
  if (permit && permit->semaphore() == reserve->slots) keep_alive = reserve;
  co_return permitted_buffer(buffer_length_, std::move(permit), reserve->cache, std::move(keep_alive));
}

namespace {

// The reads of one group, 256 KiB at a time, as a task on the runtime (for the completion-
// port back-end).
asio::awaitable<brel_io::IoResult<content::ReadBuffer>> read_blocks_task(
    std::shared_ptr<brel_io::File> file, content::ReadBuffer rb) {
  for (uint64_t done = 0; done < rb.length;) {
    const uint64_t n = std::min(kBlockLength, rb.length - done);
    content::ReadBuffer piece{std::move(rb.buffer), rb.start + done, n, rb.offset + done};
    auto r = co_await content::read_exact_task(file, std::move(piece));
    if (!r) co_return brel_io::fail(std::move(r.error()));
    rb.buffer = std::move(r->buffer);
    done += n;
  }
  co_return std::move(rb);
}

// The same as one blocking job on the I/O pool.
brel_io::IoResult<content::ReadBuffer> read_blocks(const brel_io::SharedHandle& handle,
                                                   content::ReadBuffer rb) {
  for (uint64_t done = 0; done < rb.length;) {
    const uint64_t n = std::min(kBlockLength, rb.length - done);
    content::ReadBuffer piece{std::move(rb.buffer), rb.start + done, n, rb.offset + done};
    auto r = content::read_exact_blocking(handle, std::move(piece));
    if (!r) return brel_io::fail(std::move(r.error()));
    rb.buffer = std::move(r->buffer);
    done += n;
  }
  return rb;
}

}  // namespace

void FileChunker::spawn_read(Bytes buffer) {
  const uint64_t length = std::min(file_size_ - issued_position_, buffer_length_ - headroom_);
  content::ReadBuffer rb;
  rb.buffer = std::move(buffer);
  rb.start = headroom_;
  rb.length = length;
  rb.offset = issued_position_;
  if (read_observer_) {
    // A one-buffer file is read in one piece; a larger one 256 KiB at a time.
    const uint64_t piece = reserve_ ? kBlockLength : std::max<uint64_t>(length, 1);
    for (uint64_t done = 0; done < length; done += piece) {
      read_observer_(issued_position_ + done, std::min(piece, length - done));
    }
  }
  InFlight flight;
  flight.length = length;
  const std::shared_ptr<brel_io::File>& file = file_.file;
  if (file->driver()->backend() == brel_io::BackendKind::Psync) {
    // Positional reads go straight to the I/O pool as one job per buffer: a finished read
    // is taken without a hand-off through the runtime's queue.
    flight.job = brel_io::Pool::global()->submit(
        [handle = file->handle(), rb = std::move(rb), whole = !reserve_]() mutable -> ReadOutcome {
          if (whole) return content::read_exact_blocking(handle, std::move(rb));
          return read_blocks(handle, std::move(rb));
        });
  } else if (reserve_) {
    flight.task = rt::spawn(rt::worker_handle(), read_blocks_task(file, std::move(rb)));
  } else {
    flight.task = rt::spawn(rt::worker_handle(), content::read_exact_task(file, std::move(rb)));
  }
  in_flight_.push_back(std::move(flight));
  issued_position_ += length;
}

bool FileChunker::has_ready() const {
  if (!ready_.empty() || end_of_input_ || failed_) return true;
  return !in_flight_.empty() && in_flight_.front().job && in_flight_.front().job->is_ready();
}

void FileChunker::start_reads() {
  while (reserve_ && in_flight_.size() < kReadAhead && issued_position_ < file_size_) {
    std::optional<Bytes> buffer = try_buffer();
    if (!buffer) return;
    spawn_read(std::move(*buffer));
  }
}

asio::awaitable<Result<std::optional<FileChunker::Chunk>>> FileChunker::next_chunk() {
  if (failed_) {
    co_return std::unexpected(internal_error("chunker was used again after a read failure"));
  }
  for (;;) {
    if (!ready_.empty()) {
      const auto [position, length] = ready_.front();
      ready_.pop_front();
      Chunk chunk;
      chunk.bytes = current_.slice(position, length);
      chunk.offset = window_offset_ + position - base_;
      co_return std::optional<Chunk>(std::move(chunk));
    }
    if (end_of_input_) co_return std::optional<Chunk>();

    if (in_flight_.empty()) {
      if (issued_position_ >= file_size_) {
        // Nothing left to read (an empty file): what remains is the last window.
        end_of_input_ = true;
        cut_window();
        continue;
      }
      if (reserve_) {
        Bytes buffer = co_await wait_buffer();
        spawn_read(std::move(buffer));
        start_reads();
      } else {
        // One buffer: the read goes into the current buffer itself.
        Bytes buffer = std::move(current_);
        current_ = Bytes();
        spawn_read(std::move(buffer));
      }
    }

    InFlight flight = std::move(in_flight_.front());
    in_flight_.pop_front();
    ReadOutcome done;
    if (flight.job) {
      // A finished read is taken at once; waiting would post this task behind every task
      // queued on the runtime.
      brel_io::SyscallOutcome<ReadOutcome> outcome;
      if (flight.job->is_ready()) {
        outcome = flight.job->wait_blocking();
      } else {
        auto waiting = flight.job->wait();
        outcome = co_await std::move(waiting);
      }
      if (outcome.index() == 1) {
        failed_ = true;
        std::string text = "read job ended abnormally";
        try {
          std::rethrow_exception(std::get<1>(outcome));
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        co_return std::unexpected(Error::from_source(std::move(text), "chunker read task failure"));
      }
      done = std::move(std::get<0>(outcome));
    } else {
      auto joined = co_await flight.task.join();
      if (!joined) {
        failed_ = true;
        co_return std::unexpected(
            Error::from_source(joined.error().to_string(), "chunker read task failure"));
      }
      done = std::move(*joined);
    }
    if (!done) {
      failed_ = true;
      co_return std::unexpected(Error::from_source(std::move(done.error()), "read file for chunking"));
    }
    read_position_ += flight.length;
    if (read_position_ >= file_size_) end_of_input_ = true;
    install_buffer(std::move(done->buffer), flight.length);
    cut_window();
    start_reads();
  }
}

}  // namespace brel_storage::chunker
