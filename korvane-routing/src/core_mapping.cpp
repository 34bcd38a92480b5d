#include "korvane_routing/core/mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace korvane_routing::mapping {
namespace {

// Sparse memory up to this size is zero-filled whole when mapped: the fill
// costs about as much as a dozen page faults (on a virtual machine a fault
// took some 10 us, a 1 MiB fill some 130 us), so a search that touches more
// than a dozen of its label pages comes out ahead, and what a first search
// pays for it stays bounded whatever the graph's size.
constexpr std::size_t kPopulateBytes = std::size_t{1} << 20;

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Result<Mapping> Mapping::of_file(files::InputFile file) {
  const auto bytes = static_cast<std::size_t>(file.size());
  // A mapping of length 0 is refused by the system.
  if (bytes == 0) return Mapping();
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (p == MAP_FAILED) return fail(std::strerror(errno));
  return Mapping(static_cast<std::byte*>(p), bytes);
}

Mapping Mapping::anonymous(std::size_t bytes, Fill fill) {
  if (bytes == 0) return Mapping();
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (fill == Fill::Sparse) flags |= MAP_NORESERVE | (bytes <= kPopulateBytes ? MAP_POPULATE : 0);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (fill == Fill::Dense) ::madvise(p, bytes, MADV_HUGEPAGE);
  return Mapping(static_cast<std::byte*>(p), bytes);
}

void Mapping::zero() {
  if (data_) ::madvise(data_, size_, MADV_DONTNEED);
}

std::byte* Mapping::release() {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

}  // namespace korvane_routing::mapping
