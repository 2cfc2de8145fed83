// The program's allocation policy on POSIX hosts: large blocks (a file's bytes, a child's
// output, the envelope line built from them) ask for transparent huge pages. Faulting in
// such a block 4 KiB at a time costs more than all else a run does with it, most of all
// in virtual machines, where each fault is far dearer than on bare hardware.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller blocks gain little, and a huge page would mostly hold unused room.
constexpr std::size_t kLargeBlock = 4 * kHugePage;

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  void* block;
  while (!(block = std::malloc(size))) {
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
  if (size >= kLargeBlock) {
    // Only the huge pages that lie wholly inside the block; the advice is a hint, and
    // a system without huge pages ignores or refuses it harmlessly.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
