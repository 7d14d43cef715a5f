// Memory on the data path: the heap allocations that a stream of 100 MB
// through the pipe makes (counted by hooks on operator new and, outside the
// sanitizer builds, on the C allocator itself), and the resident memory that
// an open, streaming device adds to the process, against its pipe size.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "orvena.h"

// ---------------------------------------------------------------------------
// Allocation counting

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers own the C allocator: only operator new is counted.
#define ORVENA_BENCH_HOOK_MALLOC 0
#else
#define ORVENA_BENCH_HOOK_MALLOC 1
#endif

namespace {

std::atomic<std::uint64_t> Allocations{0};

inline void CountAllocation() noexcept { Allocations.fetch_add(1, std::memory_order_relaxed); }

void* NewBlock(std::size_t Size) {
#if !ORVENA_BENCH_HOOK_MALLOC
  CountAllocation();
#endif
  void* Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) throw std::bad_alloc();
  return Block;
}

void* NewAlignedBlock(std::size_t Size, std::align_val_t Alignment) {
#if !ORVENA_BENCH_HOOK_MALLOC
  CountAllocation();
#endif
  const auto Align = static_cast<std::size_t>(Alignment);
  void* Block = nullptr;
  if (posix_memalign(&Block, Align < sizeof(void*) ? sizeof(void*) : Align, Size == 0 ? 1 : Size) != 0) {
    throw std::bad_alloc();
  }
  return Block;
}

}  // namespace

void* operator new(std::size_t Size) { return NewBlock(Size); }
void* operator new[](std::size_t Size) { return NewBlock(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return NewBlock(Size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
  try {
    return NewBlock(Size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t Size, std::align_val_t Alignment) { return NewAlignedBlock(Size, Alignment); }
void* operator new[](std::size_t Size, std::align_val_t Alignment) { return NewAlignedBlock(Size, Alignment); }
void operator delete(void* Block) noexcept { std::free(Block); }
void operator delete[](void* Block) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t) noexcept { std::free(Block); }
void operator delete(void* Block, std::align_val_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::align_val_t) noexcept { std::free(Block); }
void operator delete(void* Block, std::size_t, std::align_val_t) noexcept { std::free(Block); }
void operator delete[](void* Block, std::size_t, std::align_val_t) noexcept { std::free(Block); }

#if ORVENA_BENCH_HOOK_MALLOC
// The C allocator of the whole process, the library's threads included,
// passed on to the C library's own entry points.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t Size) {
  CountAllocation();
  return __libc_malloc(Size);
}
void* calloc(std::size_t Count, std::size_t Size) {
  CountAllocation();
  return __libc_calloc(Count, Size);
}
void* realloc(void* Block, std::size_t Size) {
  CountAllocation();
  return __libc_realloc(Block, Size);
}
void* memalign(std::size_t Alignment, std::size_t Size) {
  CountAllocation();
  return __libc_memalign(Alignment, Size);
}
void* aligned_alloc(std::size_t Alignment, std::size_t Size) {
  CountAllocation();
  return __libc_memalign(Alignment, Size);
}
int posix_memalign(void** Block, std::size_t Alignment, std::size_t Size) {
  CountAllocation();
  void* Got = __libc_memalign(Alignment, Size);
  if (Got == nullptr) return ENOMEM;
  *Block = Got;
  return 0;
}
void* valloc(std::size_t Size) {
  CountAllocation();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), Size);
}
void free(void* Block) { __libc_free(Block); }
}
#endif

namespace {

using namespace orvena_bench;

constexpr std::uint32_t kPipeSize = 1u << 20;
constexpr std::uint32_t kPacket = 16384;
constexpr std::uint32_t kHostRead = 64u << 10;

// Resident bytes of the process now.
std::uint64_t ResidentBytes() {
  std::FILE* Statm = std::fopen("/proc/self/statm", "r");
  if (Statm == nullptr) return 0;
  unsigned long long Size = 0;
  unsigned long long Resident = 0;
  const int Fields = std::fscanf(Statm, "%llu %llu", &Size, &Resident);
  std::fclose(Statm);
  return Fields == 2 ? Resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Reads Bytes from the pipe in host-sized pieces; false on a failed read.
bool Drain(void* Handle, std::uint8_t* Host, std::uint64_t Bytes) noexcept {
  std::uint32_t Got = 0;
  for (std::uint64_t Done = 0; Done < Bytes; Done += kHostRead) {
    if (nq_getpipe_ex(Handle, Host, kHostRead, &Got) != NQ_OK) return false;
  }
  return true;
}

void BM_ResidentPerDevice(benchmark::State& State) {
  const int Devices = 4;
  const std::uint32_t Packet = static_cast<std::uint32_t>(State.range(0));
  double PerDevice = 0;
  bool Ok = true;
  for (auto _ : State) {
    EmulatedModules Modules(Devices + 1);
    std::vector<std::uint8_t> Host(kHostRead);
    // One device opened, streamed and closed first: what the process pays
    // once (code paged in, the first thread's allocator arena) is not the
    // devices' share.
    void* Warm = Modules.Open(Devices, kPipeSize, Packet);
    Ok &= Warm != nullptr && Drain(Warm, Host.data(), 2 * kPipeSize) && Modules.Close(Warm) == NQ_OK;
    const std::uint64_t Before = ResidentBytes();
    std::vector<void*> Handles;
    for (int I = 0; I < Devices; ++I) {
      Handles.push_back(Modules.Open(I, kPipeSize, Packet));
      // Twice round the pipe, so that every page of it has been used.
      Ok &= Handles.back() != nullptr && Drain(Handles.back(), Host.data(), 2 * kPipeSize);
    }
    const std::uint64_t After = ResidentBytes();
    PerDevice = (static_cast<double>(After) - static_cast<double>(Before)) / Devices;
  }
  if (!Ok) {
    State.SkipWithError("open or read failed");
    return;
  }
  const double Limit = kPipeSize + (1u << 20);
  State.counters["resident_MiB_per_device"] = PerDevice / (1u << 20);
  State.counters["ratio_vs_pipe_plus_1MiB"] = PerDevice / Limit;
  ExpectAtMost("ratio_vs_pipe_plus_1MiB", 1);
}

BENCHMARK(BM_ResidentPerDevice)->ArgName("packet")->Arg(16384)->Arg(65536)->Iterations(1);

void BM_StreamAllocations(benchmark::State& State) {
  // At least 100 MB, in whole host reads.
  const std::uint64_t Stream = (Pick<std::uint64_t>(100'000'000, 4'000'000) + kHostRead - 1) / kHostRead * kHostRead;
  EmulatedModules Modules(1);
  void* Handle = Modules.Open(0, kPipeSize, kPacket);
  std::vector<std::uint8_t> Host(kHostRead);
  // The reader runs and has its packet buffer once the first bytes are here.
  if (Handle == nullptr || !Drain(Handle, Host.data(), kHostRead)) {
    State.SkipWithError("open or first read failed");
    return;
  }
  // The hooks see an allocation made here (a check that they are in place).
  const std::uint64_t Before = Allocations.load();
  void* volatile Probe = ::operator new(64);
  ::operator delete(Probe);
  if (Allocations.load() == Before) {
    State.SkipWithError("the allocation hooks are not in place");
    return;
  }

  std::uint64_t Counted = 0;
  bool Ok = true;
  for (auto _ : State) {
    const std::uint64_t Start = Allocations.load();
    Ok &= Drain(Handle, Host.data(), Stream);
    Counted += Allocations.load() - Start;
  }
  if (!Ok) {
    State.SkipWithError("a pipe read failed");
    return;
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(Stream) * static_cast<std::int64_t>(State.iterations()));
  const double PerStream = static_cast<double>(Counted) / static_cast<double>(State.iterations());
  State.counters["allocations_per_stream"] = PerStream;
  ExpectAtMost("allocations_per_stream", 0);
}

BENCHMARK(BM_StreamAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold: blocks as large as a pipe are always mapped on their
  // own and given back when freed, so resident memory follows them.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return orvena_bench::RunBenchmarks(argc, argv);
}
