// Generated input for the content benchmarks: 64 KiB runs alternate between random bytes
// and text made of a small vocabulary (zstd shrinks it several times), so about half of
// the bytes compress.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bench {

// Fills `out`, which starts `offset` bytes into the content.
inline void fill_mixed(std::vector<uint8_t>& out, uint64_t offset, std::mt19937_64& gen) {
  static const char* kWords[] = {"fragment ", "content ", "store ", "address ", "chunk ",
                                 "list ",     "revision ", "branch ", "commit ", "file ",
                                 "return ",   "const ",    "uint64_t ", "{\n  ", "}\n"};
  size_t i = 0;
  while (i < out.size()) {
    const uint64_t run = 65536 - ((offset + i) % 65536);
    const size_t n = std::min<size_t>(run, out.size() - i);
    if (((offset + i) / 65536) % 2 == 0) {
      for (size_t k = 0; k < n; k += 8) {
        const uint64_t x = gen();
        std::memcpy(out.data() + i + k, &x, std::min<size_t>(8, n - k));
      }
    } else {
      size_t k = 0;
      while (k < n) {
        const char* w = kWords[gen() % 15];
        const size_t len = std::min(std::strlen(w), n - k);
        std::memcpy(out.data() + i + k, w, len);
        k += len;
      }
    }
    i += n;
  }
}

// Writes `size` bytes of mixed content to `path`.
inline void write_mixed_file(const std::filesystem::path& path, uint64_t size, uint64_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> block(8 << 20);
  for (uint64_t off = 0; off < size; off += block.size()) {
    block.resize(std::min<uint64_t>(block.size(), size - off));
    fill_mixed(block, off, gen);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace bench
