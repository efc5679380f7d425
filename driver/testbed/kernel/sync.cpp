// Events, waits and IRQL. One lock and one condition serve every event: waits are few and
// short, and one lock keeps set and wait free of lost wake-ups.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "driver/testbed/kernel/kernel_internal.h"

namespace {

std::mutex gEventLock;
std::condition_variable gEventChanged;
thread_local KIRQL gIrql = PASSIVE_LEVEL;
thread_local int gCriticalRegion = 0;
thread_local int gGuardedRegion = 0;
// What each thread has of special kernel APCs (the I/O manager's completion of a request it
// issued): those queued to it, and whether it waits now (guarded by gEventLock).
struct ThreadApcs {
  std::deque<std::function<void()>> queue;
  bool waiting = false;
  const void* waitingOn = nullptr;  // the object of the wait, while it lasts
  bool blocked = false;             // above PASSIVE_LEVEL or in a guarded region: none can reach it
};
std::map<std::thread::id, ThreadApcs> gApcs;

// Tells other threads whether special kernel APCs can reach the calling thread.
void PublishApcState() {
  std::lock_guard<std::mutex> lock(gEventLock);
  gApcs[std::this_thread::get_id()].blocked = gIrql != PASSIVE_LEVEL || gGuardedRegion != 0;
}
// Threads asked to suspend, and those stopped in their suspension (guarded by gEventLock).
std::set<std::thread::id> gSuspendRequested;
std::set<std::thread::id> gStopped;

// Whether `object` lies on the calling thread's stack.
bool OnOwnStack(const void* object) {
  thread_local std::pair<uintptr_t, uintptr_t> range{0, 0};
  if (range.second == 0) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    range = {reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + size};
  }
  const auto at = reinterpret_cast<uintptr_t>(object);
  return at >= range.first && at < range.second;
}

// A special kernel APC reaches the calling thread now: below APC_LEVEL, outside any
// guarded region. A normal one also needs it outside any critical region.
bool SpecialApcsDeliverable() {
  return gIrql == PASSIVE_LEVEL && gGuardedRegion == 0;
}
bool NormalApcsDeliverable() {
  return SpecialApcsDeliverable() && gCriticalRegion == 0;
}

// Runs the special kernel APCs queued to the calling thread, with gEventLock held on entry
// and on return (not while each runs).
void RunSpecialApcs(std::unique_lock<std::mutex>& lock) {
  const auto self = std::this_thread::get_id();
  for (;;) {
    auto it = gApcs.find(self);
    if (it == gApcs.end() || it->second.queue.empty()) return;
    auto apc = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    lock.unlock();
    apc();
    lock.lock();
  }
}

bool SpecialApcsQueued() {
  const auto it = gApcs.find(std::this_thread::get_id());
  return it != gApcs.end() && !it->second.queue.empty();
}

// Runs the calling thread's pending suspension, if one is due: it stops until resumed.
// Called with gEventLock held.
void StopIfSuspended(std::unique_lock<std::mutex>& lock) {
  const auto self = std::this_thread::get_id();
  if (!NormalApcsDeliverable() || gSuspendRequested.count(self) == 0) return;
  gStopped.insert(self);
  gEventChanged.notify_all();
  gEventChanged.wait(lock, [self] { return gSuspendRequested.count(self) == 0; });
  gStopped.erase(self);
}
std::mutex gObserverLock;
zk::TimedWaitObserver gObserver;

}  // namespace

namespace zk {

void QueueCompletionApc(std::thread::id issuer, std::function<void()> apc) {
  std::unique_lock<std::mutex> lock(gEventLock);
  const bool self = issuer == std::this_thread::get_id();
  ThreadApcs& target = gApcs[issuer];
  // Delivered at once to the issuer itself when it may take it; to an issuer that waits,
  // in its wait; a running issuer would be interrupted for it, which the completing
  // thread stands in for.
  if ((self && SpecialApcsDeliverable()) || (!self && !target.waiting && !target.blocked)) {
    lock.unlock();
    apc();
    return;
  }
  target.queue.push_back(std::move(apc));
  gEventChanged.notify_all();
}

void ResetThreads() {
  std::lock_guard<std::mutex> lock(gEventLock);
  gApcs.clear();
  gSuspendRequested.clear();
  gStopped.clear();
}

void SuspendThread(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gEventLock);
  gSuspendRequested.insert(thread);
  gEventChanged.notify_all();
}

void ResumeThread(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gEventLock);
  gSuspendRequested.erase(thread);
  gEventChanged.notify_all();
}

const void* ThreadWaitsOn(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gEventLock);
  const auto it = gApcs.find(thread);
  return it != gApcs.end() ? it->second.waitingOn : nullptr;
}

int ApcDisableDepth() {
  return gCriticalRegion + gGuardedRegion;
}

bool ThreadStopped(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(gEventLock);
  return gStopped.count(thread) != 0;
}

void SetTimedWaitObserver(TimedWaitObserver observer) {
  std::lock_guard<std::mutex> lock(gObserverLock);
  gObserver = std::move(observer);
}

void RequireIrql(const char* routine, KIRQL highest) {
  static const char* const kNames[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
  if (gIrql <= highest) return;
  Violation(std::string(routine) + " called at " +
            (gIrql < 3 ? kNames[gIrql] : "IRQL " + std::to_string(gIrql)) + ", above " +
            kNames[highest < 3 ? highest : 2]);
}

KIRQL RaiseIrqlTo(KIRQL level) {
  const KIRQL old = gIrql;
  gIrql = level;
  if ((old == PASSIVE_LEVEL) != (level == PASSIVE_LEVEL)) PublishApcState();
  return old;
}

}  // namespace zk

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(void) {
  return gIrql;
}

// The lock word holds its owner's thread number while taken: a second acquire by the owner
// spins for ever on Windows, and is a finding here.
namespace {
thread_local const ULONG_PTR gThreadMark = reinterpret_cast<ULONG_PTR>(&gThreadMark);
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  __atomic_store_n(SpinLock, 0, __ATOMIC_SEQ_CST);
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  zk::RequireIrql("KeAcquireSpinLock", DISPATCH_LEVEL);
  if (__atomic_load_n(SpinLock, __ATOMIC_SEQ_CST) == gThreadMark) {
    zk::Violation("a spin lock acquired again by the thread that holds it (deadlock)");
    return;
  }
  *OldIrql = zk::RaiseIrqlTo(DISPATCH_LEVEL);
  ULONG_PTR expected = 0;
  while (!__atomic_compare_exchange_n(SpinLock, &expected, gThreadMark, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    expected = 0;
    std::this_thread::yield();
  }
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  if (__atomic_load_n(SpinLock, __ATOMIC_SEQ_CST) != gThreadMark) {
    zk::Violation("a spin lock released by a thread that does not hold it");
    return;
  }
  if (gIrql != DISPATCH_LEVEL) zk::Violation("a spin lock released away from DISPATCH_LEVEL");
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  zk::RaiseIrqlTo(NewIrql);
}

VOID NTAPI KeEnterGuardedRegion(void) {
  zk::RequireIrql("KeEnterGuardedRegion", APC_LEVEL);
  if (++gGuardedRegion == 1) PublishApcState();
}

VOID NTAPI KeLeaveGuardedRegion(void) {
  zk::RequireIrql("KeLeaveGuardedRegion", APC_LEVEL);
  if (gGuardedRegion == 0) {
    zk::Violation("KeLeaveGuardedRegion without KeEnterGuardedRegion");
    return;
  }
  if (--gGuardedRegion == 0) {
    PublishApcState();
    std::unique_lock<std::mutex> lock(gEventLock);
    RunSpecialApcs(lock);
    StopIfSuspended(lock);
  }
}

VOID NTAPI KeEnterCriticalRegion(void) {
  zk::RequireIrql("KeEnterCriticalRegion", APC_LEVEL);
  ++gCriticalRegion;
}

VOID NTAPI KeLeaveCriticalRegion(void) {
  zk::RequireIrql("KeLeaveCriticalRegion", APC_LEVEL);
  if (gCriticalRegion == 0) {
    zk::Violation("KeLeaveCriticalRegion without KeEnterCriticalRegion");
    return;
  }
  // Leaving the last region delivers what waited for it: a pending suspension now.
  if (--gCriticalRegion == 0) {
    std::unique_lock<std::mutex> lock(gEventLock);
    StopIfSuspended(lock);
  }
}

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> lock(gEventLock);
  Event->Type = Type;
  Event->SignalState = State ? 1 : 0;
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  zk::RequireIrql("KeSetEvent", DISPATCH_LEVEL);
  LONG previous;
  {
    std::lock_guard<std::mutex> lock(gEventLock);
    previous = Event->SignalState;
    Event->SignalState = 1;
  }
  gEventChanged.notify_all();
  return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
  zk::RequireIrql("KeClearEvent", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> lock(gEventLock);
  Event->SignalState = 0;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> lock(gEventLock);
  return Event->SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(Alertable);
  // A user-mode wait lets the system page the waiting thread's kernel stack out: an event
  // on that stack is then gone when its setter touches it.
  if (WaitMode == UserMode && OnOwnStack(Object)) {
    zk::Violation("a UserMode wait on an object on the waiting thread's own stack");
  }
  if (gIrql >= DISPATCH_LEVEL && (Timeout == nullptr || Timeout->QuadPart != 0)) {
    zk::Violation("a blocking wait at DISPATCH_LEVEL");
  }
  if (Timeout != nullptr && Timeout->QuadPart > 0) {
    zk::Violation("an absolute wait time; the kernel layer models relative ones only");
    return STATUS_TIMEOUT;
  }
  PKEVENT event = static_cast<PKEVENT>(Object);
  if (Timeout != nullptr && Timeout->QuadPart != 0 && KeReadStateEvent(event) == 0) {
    zk::TimedWaitObserver observer;
    {
      std::lock_guard<std::mutex> lock(gObserverLock);
      observer = gObserver;
    }
    if (observer && observer(Timeout->QuadPart)) {
      std::unique_lock<std::mutex> lock(gEventLock);
      if (event->SignalState == 0) return STATUS_TIMEOUT;
      if (event->Type == SynchronizationEvent) event->SignalState = 0;
      return STATUS_SUCCESS;
    }
  }
  std::unique_lock<std::mutex> lock(gEventLock);
  // A wait is where a normal kernel APC (a suspension) reaches a thread that lets it,
  // whatever the wait's mode, before the object and while the wait lasts.
  const auto self = std::this_thread::get_id();
  const auto suspensionDue = [self] {
    return NormalApcsDeliverable() && gSuspendRequested.count(self) != 0;
  };
  const auto signalled = [event, &suspensionDue] {
    return event->SignalState != 0 || suspensionDue() || SpecialApcsQueued();
  };
  gApcs[self].waiting = true;
  gApcs[self].waitingOn = Object;
  gEventChanged.notify_all();  // for those who watch who waits (ThreadWaitsOn)
  struct NoLongerWaiting {
    std::thread::id self;
    ~NoLongerWaiting() {
      gApcs[self].waiting = false;
      gApcs[self].waitingOn = nullptr;
    }
  } noLongerWaiting{self};
  const auto deadline = Timeout == nullptr ? std::chrono::steady_clock::time_point::max()
                                           : std::chrono::steady_clock::now() +
                                                 std::chrono::nanoseconds(-Timeout->QuadPart * 100);
  for (;;) {
    if (SpecialApcsQueued()) {
      // A completion queued to a thread that cannot take it now waits as long as the
      // thread does: a wait for the request it completes never ends.
      if (!SpecialApcsDeliverable()) {
        zk::Violation(
            "a wait above PASSIVE_LEVEL or in a guarded region while the completion of a "
            "request this thread issued waits for it (a special kernel APC that cannot run)");
      }
      RunSpecialApcs(lock);
    }
    StopIfSuspended(lock);
    if (event->SignalState != 0) break;
    if (Timeout == nullptr) {
      gEventChanged.wait(lock, signalled);
    } else if (!gEventChanged.wait_until(lock, deadline, signalled)) {
      return STATUS_TIMEOUT;
    }
  }
  if (event->Type == SynchronizationEvent) event->SignalState = 0;
  return STATUS_SUCCESS;
}

}  // extern "C"
