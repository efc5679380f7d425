// Pool with tags, the string routines a driver calls, and the Verifier's report.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "driver/testbed/kernel/kernel_internal.h"

namespace {

struct Block {
  ULONG tag;
  size_t size;
  POOL_TYPE type;
  // Special pool: the block ends where an inaccessible page begins, its few bytes of
  // alignment slack before it carry the guard; freed, the whole region stays mapped
  // inaccessible for a while, so that a touch after the free faults at once.
  uint8_t* region;
  size_t regionBytes;
  size_t slack;
  std::array<uint8_t, 64> guard;  // what the bytes after the block must still hold
};

std::mutex gPoolLock;
std::map<void*, Block> gBlocks;
// Regions of freed blocks, inaccessible, oldest first: the start, its length, the block's
// size and tag (for the finding).
struct FreedRegion {
  uint8_t* region;
  size_t regionBytes;
  size_t size;
  ULONG tag;
};
std::deque<FreedRegion> gFreed;
constexpr size_t kFreedKept = 2048;
// The Windows version the kernel says it is, major in the high half.
constexpr ULONG kWindows10 = 10u << 16;
std::atomic<ULONG> gSystemVersion{kWindows10};
// Bytes after every block, filled with the pattern as it is handed out: a read past a
// block's end gets nonsense rather than a neighbour's zeros, and a write there is seen
// when the block is freed.
constexpr size_t kGuardBytes = 64;
int gFailNext = 0;
int gFillNext = 0;
uint8_t gFillValue = 0;
ULONG gDriverTag = 0x206D6457;  // "Wdm "

std::mutex gHandlerLock;
zk::ViolationHandler gHandler;

std::mutex gDebugLock;
std::deque<std::string> gDebugLines;
constexpr size_t kDebugLinesKept = 256;

size_t PageBytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// A line built in a signal handler: no allocation, nothing but copies.
struct FindingLine {
  char text[256];
  size_t length = 0;
  void Add(const char* part) {
    for (; *part != '\0' && length + 1 < sizeof text; ++part) text[length++] = *part;
  }
  void AddNumber(size_t n) {
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0 && length + 1 < sizeof text) text[length++] = digits[--count];
  }
  void AddBlock(size_t size, ULONG tag) {
    AddNumber(size);
    Add(" bytes under tag '");
    const char name[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8),
                          static_cast<char>(tag >> 16), static_cast<char>(tag >> 24), 0};
    Add(name);
    Add("' (special pool)\n");
  }
};

// What a fault at `address` means to special pool; false when nothing. Under the pool lock.
bool SpecialPoolFinding(uintptr_t address, FindingLine* line) {
  for (const auto& [p, b] : gBlocks) {
    const auto guard = reinterpret_cast<uintptr_t>(b.region) + b.regionBytes - PageBytes();
    if (address >= guard && address < guard + PageBytes()) {
      line->Add("verifier: a read or write past the end of a pool block of ");
      line->AddBlock(b.size, b.tag);
      return true;
    }
  }
  for (const FreedRegion& f : gFreed) {
    const auto start = reinterpret_cast<uintptr_t>(f.region);
    if (address >= start && address < start + f.regionBytes) {
      line->Add("verifier: pool touched after it was freed: a block of ");
      line->AddBlock(f.size, f.tag);
      return true;
    }
  }
  return false;
}

struct sigaction gPreviousSegv;

// A fault in special pool is the verifier's finding, named before the process goes down
// as a bug check would take the system; any other fault goes to the handler before ours.
void OnSegv(int signal, siginfo_t* info, void* context) {
  FindingLine line;
  bool found = false;
  if (gPoolLock.try_lock()) {
    found = SpecialPoolFinding(reinterpret_cast<uintptr_t>(info->si_addr), &line);
    gPoolLock.unlock();
  }
  if (found) (void)!write(STDERR_FILENO, line.text, line.length);
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
  (void)signal;
  (void)context;
  // Returning runs the faulting access again, now under the previous handler.
}

void WatchSpecialPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
  });
}

}  // namespace

namespace zk {

std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

ViolationHandler SetViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> lock(gHandlerLock);
  ViolationHandler old = std::move(gHandler);
  gHandler = std::move(handler);
  return old;
}

void Violation(const std::string& what) {
  std::fprintf(stderr, "verifier: %s\n", what.c_str());
  ViolationHandler handler;
  {
    std::lock_guard<std::mutex> lock(gHandlerLock);
    handler = gHandler;
  }
  if (handler) {
    handler(what);
  } else {
    std::abort();  // a violation with nobody to tell is a bug check
  }
}

size_t PoolBlocks(ULONG tag) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  size_t n = 0;
  for (const auto& [p, b] : gBlocks) n += b.tag == tag ? 1 : 0;
  return n;
}

std::vector<std::string> PoolFindings() {
  std::lock_guard<std::mutex> lock(gPoolLock);
  std::vector<std::string> found;
  for (const auto& [p, b] : gBlocks) {
    char tag[5] = {static_cast<char>(b.tag), static_cast<char>(b.tag >> 8),
                   static_cast<char>(b.tag >> 16), static_cast<char>(b.tag >> 24), 0};
    found.push_back("a pool block of " + std::to_string(b.size) + " bytes under tag '" + tag +
                    "' still allocated");
  }
  return found;
}

std::vector<std::string> EndOfTestFindings() {
  std::vector<std::string> found = PoolFindings();
  if (const size_t irps = OutstandingIrps(); irps != 0)
    found.push_back(std::to_string(irps) + " IRP(s) never finished or never freed");
  if (const int items = WorkItemsOutstanding(); items != 0)
    found.push_back(std::to_string(items) + " work item(s) never freed");
  return found;
}

bool InPagedPool(const void* p) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  auto it = gBlocks.upper_bound(const_cast<void*>(p));
  if (it == gBlocks.begin()) return false;
  --it;
  const auto* start = static_cast<const uint8_t*>(it->first);
  return it->second.type == PagedPool && static_cast<const uint8_t*>(p) < start + it->second.size;
}

size_t PoolBlockBytes(const void* p) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  const auto it = gBlocks.find(const_cast<void*>(p));
  return it == gBlocks.end() ? 0 : it->second.size;
}

void FailNextAllocations(int n) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  gFailNext = n;
}

bool TakeAllocationFailure() {
  std::lock_guard<std::mutex> lock(gPoolLock);
  if (gFailNext == 0) return false;
  --gFailNext;
  return true;
}

void FillNextAllocationsWith(uint8_t value, int n) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  gFillValue = value;
  gFillNext = n;
}

void SetDriverPoolTag(ULONG tag) {
  std::lock_guard<std::mutex> lock(gPoolLock);
  gDriverTag = tag;
}

ULONG DriverPoolTag() {
  std::lock_guard<std::mutex> lock(gPoolLock);
  return gDriverTag;
}

// A system buffer's guard: fixed, so that its check needs nothing kept beside the buffer.
uint8_t SystemBufferGuard(size_t at) {
  return static_cast<uint8_t>(0x5B + 37 * at);
}

uint8_t* NewSystemBuffer(size_t bytes) {
  auto* buffer = new uint8_t[bytes + kGuardBytes];
  FillWithPattern(buffer, bytes);
  for (size_t i = 0; i < kGuardBytes; ++i) buffer[bytes + i] = SystemBufferGuard(i);
  return buffer;
}

void FreeSystemBuffer(uint8_t* buffer, size_t bytes, const char* what) {
  if (buffer == nullptr) return;
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (buffer[bytes + i] != SystemBufferGuard(i)) {
      Violation(std::string("a write past the end of ") + what + " of " + std::to_string(bytes) +
                " bytes (special pool)");
      break;
    }
  }
  delete[] buffer;
}

void FillWithPattern(void* memory, size_t bytes) {
  static std::atomic<uint64_t> fills{0};
  // A different start and step for every fill, eight bytes at a time (a system buffer may
  // be 64 KiB). Any byte but zero, even ones included: stale memory may then look like a
  // descriptor type 2 or 4 as well as anything else, as real stale memory may.
  const uint64_t n = fills.fetch_add(1) + 1;
  uint64_t value = n * 0x9E3779B97F4A7C15ull;
  const uint64_t step = (n * 0xD1B54A32D192ED03ull) | 1u;
  auto* out = static_cast<uint8_t*>(memory);
  auto nonZero = [](uint8_t b, size_t at) {
    return b != 0 ? b : static_cast<uint8_t>(2 + 2 * (at % 64));
  };
  for (size_t i = 0; i < bytes; i += 8) {
    value = value * 6364136223846793005ull + step;
    const uint64_t word = value ^ (value >> 29);
    for (size_t k = 0; k < 8 && i + k < bytes; ++k)
      out[i + k] = nonZero(static_cast<uint8_t>(word >> (8 * k)), i + k);
  }
}

void SetSystemVersion(ULONG major, ULONG minor) {
  gSystemVersion.store((major << 16) | minor);
}

bool HasNonExecutablePool() {
  return gSystemVersion.load() >= ((6u << 16) | 2u);
}

POOL_TYPE SystemNonPagedPool() {
  return HasNonExecutablePool() ? NonPagedPoolNx : NonPagedPool;
}

void ResetPool() {
  gSystemVersion.store(kWindows10);
  std::lock_guard<std::mutex> lock(gPoolLock);
  for (auto& [p, b] : gBlocks) munmap(b.region, b.regionBytes);
  gBlocks.clear();
  for (const FreedRegion& f : gFreed) munmap(f.region, f.regionBytes);
  gFreed.clear();
  gFailNext = 0;
  gFillNext = 0;
  gDriverTag = 0x206D6457;
}

}  // namespace zk

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  // Paged pool may be paged out: touching it at DISPATCH_LEVEL is a bug check.
  zk::RequireIrql("ExAllocatePoolWithTag", PoolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL);
  if (PoolType == NonPagedPoolNx && !zk::HasNonExecutablePool()) {
    zk::Violation(
        "NonPagedPoolNx asked for on a system before Windows 8, which has no such "
        "pool type (BAD_POOL_CALLER)");
    return nullptr;
  }
  if (PoolType == NonPagedPool && zk::HasNonExecutablePool())
    zk::Violation(
        "executable non-paged pool asked for on a system that has NonPagedPoolNx: "
        "memory integrity refuses such a driver");
  if (PoolType != NonPagedPool && PoolType != PagedPool && PoolType != NonPagedPoolNx) {
    zk::Violation("an unknown pool type " + std::to_string(static_cast<int>(PoolType)) +
                  " (BAD_POOL_CALLER)");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gPoolLock);
  if (gFailNext > 0) {
    --gFailNext;
    return nullptr;
  }
  WatchSpecialPool();
  // Special pool: the block's pages, then an inaccessible one right after its end.
  const size_t page = PageBytes();
  const size_t rounded = NumberOfBytes < 16 ? 16 : (NumberOfBytes + 15) & ~size_t{15};
  const size_t dataBytes = (rounded + page - 1) / page * page;
  void* mapped =
      mmap(nullptr, dataBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* region = static_cast<uint8_t*>(mapped);
  mprotect(region + dataBytes, page, PROT_NONE);
  uint8_t* p = region + dataBytes - rounded;
  // Never zeroed, as on the platform: a driver that reads before writing shows up.
  if (gFillNext > 0) {
    --gFillNext;
    std::memset(p, gFillValue, NumberOfBytes);
  } else {
    zk::FillWithPattern(p, NumberOfBytes);
  }
  Block block{Tag, NumberOfBytes, PoolType, region, dataBytes + page, rounded - NumberOfBytes, {}};
  zk::FillWithPattern(block.guard.data(), block.slack);
  std::memcpy(p + NumberOfBytes, block.guard.data(), block.slack);
  gBlocks[p] = block;
  return p;
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  Block block{};
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    const auto it = gBlocks.find(P);
    if (it != gBlocks.end()) {
      block = it->second;
      gBlocks.erase(it);
    } else {
      P = nullptr;
    }
  }
  if (P == nullptr) {
    zk::Violation("freeing memory that is not an allocated pool block");
    return;
  }
  zk::RequireIrql("ExFreePool", block.type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL);
  if (std::memcmp(static_cast<uint8_t*>(P) + block.size, block.guard.data(), block.slack) != 0)
    zk::Violation("a write past the end of a pool block of " + std::to_string(block.size) +
                  " bytes");
  if (Tag != 0 && block.tag != Tag)
    zk::Violation("a pool block freed under another tag than it was allocated with");
  // Inaccessible from now on, for as long as the last few thousand frees: a touch after
  // the free faults and is named, where reading stale bytes would pass unnoticed.
  mprotect(block.region, block.regionBytes, PROT_NONE);
  std::lock_guard<std::mutex> lock(gPoolLock);
  gFreed.push_back({block.region, block.regionBytes, block.size, block.tag});
  if (gFreed.size() > kFreedKept) {
    munmap(gFreed.front().region, gFreed.front().regionBytes);
    gFreed.pop_front();
  }
}

VOID NTAPI ExFreePool(PVOID P) {
  ExFreePoolWithTag(P, 0);
}

NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
  if (lpVersionInformation == nullptr ||
      lpVersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW))
    return STATUS_INVALID_PARAMETER;
  const ULONG version = gSystemVersion.load();
  lpVersionInformation->dwMajorVersion = version >> 16;
  lpVersionInformation->dwMinorVersion = version & 0xFFFF;
  lpVersionInformation->dwBuildNumber = 0;
  lpVersionInformation->dwPlatformId = 2;  // NT
  lpVersionInformation->szCSDVersion[0] = 0;
  return STATUS_SUCCESS;
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  zk::RequireIrql("RtlInitUnicodeString", DISPATCH_LEVEL);
  size_t n = 0;
  if (SourceString != nullptr) {
    while (SourceString[n] != 0) ++n;
  }
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  DestinationString->MaximumLength =
      static_cast<USHORT>(SourceString != nullptr ? (n + 1) * sizeof(WCHAR) : 0);
}

ULONG DbgPrint(PCSTR Format, ...) {
  char line[512];
  va_list args;
  va_start(args, Format);
  std::vsnprintf(line, sizeof line, Format, args);
  va_end(args);
  if (const char* debug = std::getenv("ZUNO_KERNEL_DEBUG"); debug != nullptr && *debug != '\0')
    std::fputs(line, stderr);
  std::lock_guard<std::mutex> lock(gDebugLock);
  gDebugLines.emplace_back(line);
  if (gDebugLines.size() > kDebugLinesKept) gDebugLines.pop_front();
  return 0;  // STATUS_SUCCESS
}

int _snwprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...) {
  // %s (a wide string), %d and %0Nd: what drivers format names with.
  std::u16string out;
  va_list args;
  va_start(args, Format);
  for (const WCHAR* f = Format; *f != 0; ++f) {
    if (*f != L'%') {
      out.push_back(static_cast<char16_t>(*f));
      continue;
    }
    ++f;
    if (*f == L's') {
      for (const WCHAR* s = va_arg(args, const WCHAR*); s != nullptr && *s != 0; ++s)
        out.push_back(static_cast<char16_t>(*s));
      continue;
    }
    bool zero = false;
    if (*f == L'0') {
      zero = true;
      ++f;
    }
    int width = 0;
    while (*f >= L'0' && *f <= L'9') width = width * 10 + (*f++ - L'0');
    if (*f != L'd') {
      va_end(args);
      zk::Violation("_snwprintf: a format the kernel layer does not model");
      return -1;
    }
    const int value = va_arg(args, int);
    char digits[16];
    std::snprintf(digits, sizeof digits, zero ? "%0*d" : "%*d", width, value);
    out += zk::Wide(digits);
  }
  va_end(args);
  // As the platform's: the terminator only when it fits, -1 when the text does not.
  const size_t n = out.size();
  for (size_t i = 0; i < n && i < Count; ++i) Buffer[i] = static_cast<WCHAR>(out[i]);
  if (n < Count) Buffer[n] = 0;
  return n <= Count ? static_cast<int>(n) : -1;
}

char* _strlwr(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

}  // extern "C"

namespace zk {
std::vector<std::string> DebugLines() {
  std::lock_guard<std::mutex> lock(gDebugLock);
  return {gDebugLines.begin(), gDebugLines.end()};
}
void ClearDebugLines() {
  std::lock_guard<std::mutex> lock(gDebugLock);
  gDebugLines.clear();
}
}  // namespace zk
