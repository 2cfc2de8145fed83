// Linux with glibc only: MADV_HUGEPAGE and malloc's M_TOP_PAD.
// The program's allocation policy on POSIX hosts: memory asks for transparent huge pages,
// both large blocks (a file's bytes, a child's output, the envelope line built from them)
// and the heap that holds the many small ones (the records of a large walk). Faulting such
// memory in 4 KiB at a time costs more than all else a run does with it, most of all in
// virtual machines, where each fault is far dearer than on bare hardware.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller blocks gain little, and a huge page would mostly hold unused room.
constexpr std::size_t kLargeBlock = 2 * kHugePage;

// Small blocks come from the heap that malloc grows with brk: it grows in steps of this
// size, and each new stretch asks for huge pages before anything is placed in it.
constexpr std::size_t kHeapStep = 16 * kHugePage;

std::uintptr_t align_up(std::uintptr_t a) { return (a + kHugePage - 1) & ~(kHugePage - 1); }
std::uintptr_t align_down(std::uintptr_t a) { return a & ~(kHugePage - 1); }

void advise(std::uintptr_t begin, std::uintptr_t end) {
  begin = align_up(begin);
  end = align_down(end);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::atomic<std::uintptr_t> advised_heap_end{0};

// Advises the part of the heap that has appeared since the last call; the first call only
// notes where the heap ends.
void advise_new_heap() {
  std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::uintptr_t seen = advised_heap_end.load(std::memory_order_relaxed);
  if (end <= seen) return;
  if (advised_heap_end.compare_exchange_strong(seen, end, std::memory_order_relaxed)) {
    advise(seen == 0 ? end : seen, end);
  }
}

// malloc's own step when the large one does not fit.
constexpr int kDefaultTopPad = 128 * 1024;

std::atomic<bool> large_heap_steps{false};

struct HeapSteps {
  HeapSteps() {
    mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
    large_heap_steps = true;
    advise_new_heap();
  }
} heap_steps;

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  void* block;
  while (!(block = std::malloc(size))) {
    // Near a memory limit, a whole step may no longer fit where the block itself would.
    if (large_heap_steps.exchange(false)) {
      mallopt(M_TOP_PAD, kDefaultTopPad);
      continue;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
  if (size >= kLargeBlock) {
    // Only the huge pages that lie wholly inside the block; the advice is a hint, and
    // a system without huge pages ignores or refuses it harmlessly.
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    advise(start, start + size);
  } else {
    advise_new_heap();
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
