// Events, waits and IRQL. One lock and one condition serve every event: waits are few and
// short, and one lock keeps set and wait free of lost wake-ups.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "driver/testbed/kernel/kernel_internal.h"

namespace {

std::mutex gEventLock;
std::condition_variable gEventChanged;
thread_local KIRQL gIrql = PASSIVE_LEVEL;
std::mutex gObserverLock;
zk::TimedWaitObserver gObserver;

}  // namespace

namespace zk {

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
  return old;
}

}  // namespace zk

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(void) {
  return gIrql;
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
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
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
  const auto signalled = [event] { return event->SignalState != 0; };
  if (Timeout == nullptr) {
    gEventChanged.wait(lock, signalled);
  } else {
    // Relative, in units of 100 ns.
    const auto wait = std::chrono::nanoseconds(-Timeout->QuadPart * 100);
    if (!gEventChanged.wait_for(lock, wait, signalled)) return STATUS_TIMEOUT;
  }
  if (event->Type == SynchronizationEvent) event->SignalState = 0;
  return STATUS_SUCCESS;
}

}  // extern "C"
