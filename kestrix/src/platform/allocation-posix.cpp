// Linux with glibc only: MADV_HUGEPAGE and malloc's tunables.
// The program's allocation policy on POSIX hosts: large blocks (a file's bytes, a child's
// output, the envelope line built from them) ask for transparent huge pages. Faulting in
// such a block 4 KiB at a time costs more than all else a run does with it, most of all
// in virtual machines, where each fault is far dearer than on bare hardware.
//
// The heap of small blocks keeps malloc's own growth. It is shared with the C library and
// the digest library, whose allocations cannot fall back to anything: a heap that grows
// in large steps fails their small blocks under an address-space limit long before memory
// is short, and measured on a walk of 200,000 entries such steps saved page faults but no
// time.
#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller blocks gain little, and a huge page would mostly hold unused room.
constexpr std::size_t kLargeBlock = 2 * kHugePage;

// malloc's own initial threshold, held there: without it, freeing one large block raises
// the threshold, and the next ones of that size would come from the heap, which keeps them
// after they are freed.
constexpr int kMapThreshold = 128 * 1024;

struct MapThreshold {
  MapThreshold() { mallopt(M_MMAP_THRESHOLD, kMapThreshold); }
} map_threshold;

std::uintptr_t align_up(std::uintptr_t a) {
  return (a + kHugePage - 1) & ~(kHugePage - 1);
}
std::uintptr_t align_down(std::uintptr_t a) {
  return a & ~(kHugePage - 1);
}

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
    std::uintptr_t begin = align_up(reinterpret_cast<std::uintptr_t>(block));
    std::uintptr_t end = align_down(reinterpret_cast<std::uintptr_t>(block) + size);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  return block;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
