/*
 * Tests Mapping: anonymous memory that reads as zero in sparse and dense fill, zero(),
 * std::bad_alloc when memory is refused, and of_file mapping a whole InputFile. Mapping a file
 * must close its descriptor. A move must leave the source empty.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include "korvane_routing/core/files.hpp"
#include "korvane_routing/core/mapping.hpp"

namespace korvane_routing::mapping {
namespace {

// Counts this process's open descriptors by listing /proc/self/fd.
long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
}

bool all_zero(const Mapping& m) {
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m.data()[i] != std::byte{0}) return false;
  return true;
}

TEST(Mapping, AnonymousMemoryReadsZeroWritesAndZeroesAgain) {
  struct Case {
    std::size_t bytes;
    Fill fill;
  };
  // Both sides of the size up to which sparse memory is filled when mapped.
  for (const Case& c : {Case{1, Fill::Sparse}, Case{1u << 20, Fill::Sparse}, Case{(1u << 20) + 4096, Fill::Sparse},
                        Case{4096, Fill::Dense}, Case{16u << 20, Fill::Dense}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, fill " << int(c.fill));
    Mapping m = Mapping::anonymous(c.bytes, c.fill);
    ASSERT_EQ(m.size(), c.bytes);
    EXPECT_TRUE(all_zero(m));
    // Writes every 4093rd byte plus the last one, so zero() must clear scattered pages and the
    // very end.
    for (std::size_t i = 0; i < c.bytes; i += 4093) m.data()[i] = std::byte{0x5A};
    m.data()[c.bytes - 1] = std::byte{0x5A};
    m.zero();
    EXPECT_TRUE(all_zero(m));
  }
  // Zero bytes give an empty mapping.
  EXPECT_TRUE(Mapping::anonymous(0, Fill::Sparse).empty());
}

// Callers that cannot have their memory report it as they do a failed
// allocation.
TEST(Mapping, RefusedAnonymousMemoryThrowsBadAlloc) {
  for (Fill fill : {Fill::Sparse, Fill::Dense})
    EXPECT_THROW((void)Mapping::anonymous(std::size_t{1} << 62, fill), std::bad_alloc) << int(fill);
}

TEST(Mapping, FileModeMapsTheWholeFileClosesItsDescriptorAndMovesOwnership) {
  const int fd = ::memfd_create("mapping_test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = "KRVN and more";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const long before = open_descriptors();

  auto file = files::open_regular(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto mapped = Mapping::of_file(std::move(*file));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  // The count matches the count before open_regular, so of_file closed the descriptor it took
  // over.
  EXPECT_EQ(open_descriptors(), before);
  ::close(fd);

  // A moved-from mapping owns nothing: dropping it leaves the new owner's
  // pages readable.
  Mapping owner;
  {
    Mapping moved(std::move(*mapped));
    owner = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.data(), nullptr);
  }
  // The original optional still holds the moved-from mapping, which owns nothing.
  EXPECT_TRUE(mapped->empty());
  ASSERT_EQ(owner.size(), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(owner.data()), owner.size()), text);

  // An InputFile with descriptor -1 fails, and the error carries the system's message text.
  const auto refused = Mapping::of_file(files::InputFile(-1, 4096, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Bad file descriptor");
}

}  // namespace
}  // namespace korvane_routing::mapping
