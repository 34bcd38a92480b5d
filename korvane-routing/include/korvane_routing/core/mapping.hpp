#pragma once
// Mapped memory with one owner: a whole file mapped read-only, or anonymous
// memory that the system hands out zero-filled. Every mapping of the system
// is held by a `Mapping`, so it is unmapped exactly once, on every path.

#include <cstddef>

#include "korvane_routing/core/error.hpp"
#include "korvane_routing/core/files.hpp"

namespace korvane_routing::mapping {

// How anonymous memory will be written, which decides how the system is
// asked to back it.
enum class Fill {
  // A few scattered entries of a large array (search labels): no large
  // pages, since one would be zeroed and kept whole for a few entries; a
  // small mapping is zero-filled whole at once, a large one page by page on
  // first write.
  Sparse,
  // Front to back, densely (search heaps): large pages are asked for, which
  // spares most address-translation misses.
  Dense,
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // The whole of `file` (its size at opening), read-only. The descriptor is
  // closed before this returns, whatever the outcome; the mapping does not
  // need it. A failure carries the system's message. An empty file gives an
  // empty mapping.
  static Result<Mapping> of_file(files::InputFile file);
  // `bytes` of read-write memory reading as zero; none for 0 bytes. Throws
  // std::bad_alloc when the system refuses the mapping, as an allocation
  // would.
  static Mapping anonymous(std::size_t bytes, Fill fill);
  // Owns again what `release` gave up: `data` and `bytes` as it returned them.
  static Mapping adopt(std::byte* data, std::size_t bytes) { return Mapping(data, bytes); }

  // Writable in an anonymous mapping only.
  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every byte of an anonymous mapping back to zero, by handing its pages
  // back to the system.
  void zero();
  // Gives up ownership without unmapping; `adopt` takes it back.
  std::byte* release();

 private:
  Mapping(std::byte* data, std::size_t bytes) : data_(data), size_(bytes) {}
  void unmap();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvane_routing::mapping
