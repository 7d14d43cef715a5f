// Allocations that fail on purpose: the program's replacement of operator
// new, with failures armed per thread. Include this header in exactly one
// source file of a test program; it defines the replacement operators.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support {

namespace failing_allocator_detail {

// Allocations of this thread that still succeed; negative while not armed.
inline thread_local long AllocationsLeft = -1;
// Set while code runs whose allocations are not under test.
inline thread_local bool Paused = false;
// Allocations of exactly this many bytes fail in this thread (0: none).
inline thread_local std::size_t ThreadFailingSize = 0;
// Allocations of exactly this many bytes fail in every thread (0: none).
inline std::atomic<std::size_t> FailingSize{0};

inline bool AllocationFails(std::size_t Size) noexcept {
  const std::size_t Failing = FailingSize.load(std::memory_order_relaxed);
  if (Failing != 0 && Size == Failing) return true;
  if (Paused) return false;
  if (ThreadFailingSize != 0 && Size == ThreadFailingSize) return true;
  if (AllocationsLeft < 0) return false;
  if (AllocationsLeft == 0) return true;
  --AllocationsLeft;
  return false;
}

inline void* NewBlock(std::size_t Size) {
  void* Block = AllocationFails(Size) ? nullptr : std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) throw std::bad_alloc();
  return Block;
}

inline void* NewAlignedBlock(std::size_t Size, std::align_val_t Alignment) {
  const auto Align = static_cast<std::size_t>(Alignment);
  void* Block = nullptr;
  if (AllocationFails(Size) ||
      posix_memalign(&Block, Align < sizeof(void*) ? sizeof(void*) : Align, Size == 0 ? 1 : Size) != 0) {
    throw std::bad_alloc();
  }
  return Block;
}

template <class TAllocate>
void* NoThrow(TAllocate Allocate) noexcept {
  try {
    return Allocate();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace failing_allocator_detail

// Runs Call with the allocations of this thread failing from the one after
// the first Succeeding on.
template <class TCall>
auto WithAllocationsFailingAfter(long Succeeding, TCall Call) {
  failing_allocator_detail::AllocationsLeft = Succeeding;
  auto Result = Call();
  failing_allocator_detail::AllocationsLeft = -1;
  return Result;
}

// Allocations of exactly Size bytes fail: in every thread, or (ThisThread)
// only in the calling one. 0 ends it.
inline void FailAllocationsOfSize(std::size_t Size, bool ThisThread = false) noexcept {
  if (ThisThread) {
    failing_allocator_detail::ThreadFailingSize = Size;
  } else {
    failing_allocator_detail::FailingSize = Size;
  }
}

// No failure is injected into this thread for the guard's lifetime.
class TPauseAllocationFailures {
 public:
  TPauseAllocationFailures() noexcept : FWas(failing_allocator_detail::Paused) {
    failing_allocator_detail::Paused = true;
  }
  ~TPauseAllocationFailures() { failing_allocator_detail::Paused = FWas; }
  TPauseAllocationFailures(const TPauseAllocationFailures&) = delete;
  TPauseAllocationFailures& operator=(const TPauseAllocationFailures&) = delete;

 private:
  const bool FWas;
};

}  // namespace test_support

void* operator new(std::size_t Size) { return test_support::failing_allocator_detail::NewBlock(Size); }
void* operator new[](std::size_t Size) { return test_support::failing_allocator_detail::NewBlock(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  using namespace test_support::failing_allocator_detail;
  return NoThrow([Size] { return NewBlock(Size); });
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  using namespace test_support::failing_allocator_detail;
  return NoThrow([Size] { return NewBlock(Size); });
}
void* operator new(std::size_t Size, std::align_val_t Alignment) {
  return test_support::failing_allocator_detail::NewAlignedBlock(Size, Alignment);
}
void* operator new[](std::size_t Size, std::align_val_t Alignment) {
  return test_support::failing_allocator_detail::NewAlignedBlock(Size, Alignment);
}
void* operator new(std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  using namespace test_support::failing_allocator_detail;
  return NoThrow([Size, Alignment] { return NewAlignedBlock(Size, Alignment); });
}
void* operator new[](std::size_t Size, std::align_val_t Alignment, const std::nothrow_t&) noexcept {
  using namespace test_support::failing_allocator_detail;
  return NoThrow([Size, Alignment] { return NewAlignedBlock(Size, Alignment); });
}
void operator delete(void* Block) noexcept { std::free(Block); }
void operator delete[](void* Block) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete(void* Block, std::align_val_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::align_val_t) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t, std::align_val_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t, std::align_val_t) noexcept { std::free(Block); }
void operator delete(void* Block, const std::nothrow_t&) noexcept { std::free(Block); }
void operator delete[](void* Block, const std::nothrow_t&) noexcept { std::free(Block); }
void operator delete(void* Block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(Block); }
void operator delete[](void* Block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(Block); }
