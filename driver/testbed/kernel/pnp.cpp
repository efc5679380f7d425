// Drivers, the Plug and Play manager's device creation, the bus's PDOs, the bus thread and
// the end of a test's world.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/testbed/kernel/kernel_internal.h"

namespace zk {
// Sets up and tears down the world a driver is tested in: it loads drivers, creates the bus's
// PDOs, calls AddDevice and runs deferred work on worker threads. Each worker is a BusThread, a
// queue whose thread starts with the first posted work; Drain waits for what was posted so far,
// and Stop finishes the queue and makes the worker usable again. Work items run on the system
// worker and hold a reference to their device from queueing until their routine has returned.
// ResetKernel stops the workers before it clears the objects their work may use.
PDEVICE_OBJECT NewDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string& name,
                         DEVICE_TYPE type);
}  // namespace zk

namespace {

// The driver object and its extension point at each other and the driver keeps their addresses, so
// a LoadedDriver must not move; gDrivers holds it through a unique_ptr for that reason.
struct LoadedDriver {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string name;
  std::u16string registryPath;
};

std::mutex gDriverLock;
std::vector<std::unique_ptr<LoadedDriver>> gDrivers;
// Numbers the PDO names. ResetKernel puts it back to 1, so names repeat from one world to the
// next.
int gNextPdo = 1;

// The bottom of each stack. A dispatch set for the PDO takes over completely; otherwise Plug and
// Play and power IRPs get the configured answers and other kinds end as STATUS_NOT_SUPPORTED.
NTSTATUS NTAPI BusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  const zk::PdoConfig& config = DeviceObject->Kernel->pdo;
  if (config.dispatch) return config.dispatch(DeviceObject, Irp);
  const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
  if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) return zk::AnswerAtBus(DeviceObject, Irp);
  return zk::CompleteAtBus(Irp, STATUS_NOT_SUPPORTED);
}

// One bus driver object serves all PDOs and lives across ResetKernel, as it is not in gDrivers.
PDRIVER_OBJECT BusDriver() {
  static DRIVER_OBJECT bus = [] {
    DRIVER_OBJECT d{};
    for (auto& f : d.MajorFunction) f = BusDispatch;
    return d;
  }();
  return &bus;
}

// A kernel worker: runs posted work in order at its IRQL (the bus thread at
// DISPATCH_LEVEL, the power manager's at PASSIVE_LEVEL).
class BusThread {
 public:
  explicit BusThread(KIRQL level) : level_(level) {}
  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Started on demand, and under the lock so that two first callers cannot both start it.
      // After Stop, the next Post starts a new thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      queue_.push_back(std::move(work));
      ++posted_;
    }
    changed_.notify_all();
  }
  // Waits for the work posted before the call. With posted_ at 5 it returns once done_ reaches 5,
  // whatever was added since. It must not be called from this worker's own work, which counts as
  // done only after it returns and would wait for itself.
  void Drain() {
    std::unique_lock<std::mutex> lock(lock_);
    const uint64_t target = posted_;
    changed_.wait(lock, [&] { return done_ >= target; });
  }
  // Lets the thread finish what is queued, joins it, then resets the state so that the worker can
  // be used again.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = false;
    queue_.clear();
    thread_ = std::thread();
    // Makes the two counters agree, so that a later Drain does not wait for work from before the
    // stop.
    done_ = posted_;
  }
  ~BusThread() { Stop(); }

 private:
  void Run() {
    zk::RaiseIrqlTo(level_);
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Reached with an empty queue only when stop_ is set, so queued work still runs before the
      // thread ends.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Work runs without the lock, so it can itself post more work to this worker.
      lock.unlock();
      work();
      lock.lock();
      // Counted after the work has returned, which is what lets Drain promise that it is finished
      // and not merely started.
      ++done_;
      changed_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  KIRQL level_;
  bool stop_ = false;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
};

BusThread& Bus() {
  static BusThread bus(DISPATCH_LEVEL);
  return bus;
}

BusThread& PowerWorker() {
  static BusThread worker(PASSIVE_LEVEL);
  return worker;
}

// A thread apart from the power worker, so a work item that blocks on a power IRP does not hold up
// the thread that delivers it.
BusThread& SystemWorker() {
  static BusThread worker(PASSIVE_LEVEL);
  return worker;
}

}  // namespace

namespace zk {

RegistryValue RegistryValue::Dword(uint32_t value) {
  RegistryValue v;
  v.type = REG_DWORD;
  v.data.resize(4);
  std::memcpy(v.data.data(), &value, 4);
  return v;
}

// Stores the text as UTF-16, low byte first, with a two-byte terminator: "A" becomes the bytes 41
// 00 00 00.
RegistryValue RegistryValue::Text(const char* text) {
  RegistryValue v;
  v.type = REG_SZ;
  for (const char16_t c : Wide(text)) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegistryValue RegistryValue::Binary(std::vector<uint8_t> bytes) {
  RegistryValue v;
  v.type = REG_BINARY;
  v.data = std::move(bytes);
  return v;
}

// Builds the driver object and runs the driver's entry routine. If that fails, the objects are
// freed again and nullptr is returned; otherwise gDrivers owns them until ResetKernel.
PDRIVER_OBJECT LoadDriver(DriverInitialize* entry, const char* name) {
  auto driver = std::make_unique<LoadedDriver>();
  driver->name = Wide("\\Driver\\") + Wide(name);
  driver->registryPath =
      Wide("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + Wide(name);
  driver->object.Type = 4;
  driver->object.DriverExtension = &driver->extension;
  driver->extension.DriverObject = &driver->object;
  UNICODE_STRING path;
  // Points into the LoadedDriver's own string, so the path stays valid for as long as the driver
  // is loaded.
  path.Buffer = reinterpret_cast<PWSTR>(driver->registryPath.data());
  path.Length = static_cast<USHORT>(driver->registryPath.size() * sizeof(WCHAR));
  path.MaximumLength = path.Length;
  if (!NT_SUCCESS(entry(&driver->object, &path))) return nullptr;
  std::lock_guard<std::mutex> lock(gDriverLock);
  gDrivers.push_back(std::move(driver));
  return &gDrivers.back()->object;
}

PDEVICE_OBJECT CreatePdo(const PdoConfig& config) {
  // Held through the settings below as well, so other threads taking the lock do not find a PDO
  // that is not yet marked as one.
  std::lock_guard<std::mutex> lock(ObjectLock());
  const std::u16string name = Wide("\\Device\\USBPDO-") + Wide(std::to_string(gNextPdo++).c_str());
  PDEVICE_OBJECT pdo = NewDevice(BusDriver(), 0, name, config.deviceType);
  pdo->Kernel->isPdo = true;
  pdo->Kernel->pdo = config;
  pdo->Flags = config.flags;  // a bus creates its PDOs ready
  return pdo;
}

// Calls the driver's AddDevice, which its entry routine must have set, and checks the devices it
// made. Comparing the list before and after singles out the new ones; the check runs whatever
// status came back.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  const std::vector<PDEVICE_OBJECT> before = DevicesOf(driver);
  const NTSTATUS status = driver->DriverExtension->AddDevice(driver, pdo);
  for (PDEVICE_OBJECT device : DevicesOf(driver)) {
    const bool isNew = std::find(before.begin(), before.end(), device) == before.end();
    if (isNew && (device->Flags & DO_DEVICE_INITIALIZING) != 0)
      Violation("DO_DEVICE_INITIALIZING left set after AddDevice");
  }
  return status;
}

NTSTATUS CompleteAtBus(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the argument rather than the IRP's field, because the IRP may already have been
  // released by its finish callback.
  return status;
}

void RunOnBusThread(std::function<void()> work) {
  Bus().Post(std::move(work));
}

void DrainBusThread() {
  Bus().Drain();
}

void RunOnPowerThread(std::function<void()> work) {
  PowerWorker().Post(std::move(work));
}

void DrainPowerRequests() {
  PowerWorker().Drain();
}

void RunOnSystemWorker(std::function<void()> work) {
  SystemWorker().Post(std::move(work));
}

void DrainSystemWorker() {
  SystemWorker().Drain();
}

namespace {
// Work items allocated and not yet freed, whether queued or not.
std::atomic<int> gWorkItems{0};
}

void CountWorkItem(int change) {
  gWorkItems.fetch_add(change);
}

int WorkItemsOutstanding() {
  return gWorkItems.load();
}

// Ends the world in dependency order. Stopping a worker runs its remaining work, which may still
// touch devices, IRPs and pool, so the workers stop before those are cleared. Drivers go after the
// objects that point at them.
void ResetKernel() {
  SystemWorker().Stop();
  PowerWorker().Stop();
  Bus().Stop();
  ResetPnp();
  SetTimedWaitObserver(nullptr);
  ResetIo();
  ResetObjects();
  ResetPool();
  ResetThreads();
  gWorkItems.store(0);
  std::lock_guard<std::mutex> lock(gDriverLock);
  gDrivers.clear();
  gNextPdo = 1;
}

}  // namespace zk

// A work item is the kernel's: the driver only holds its address. Queueing one twice, or
// freeing one that is still queued, is what the verifier stops on.
struct _IO_WORKITEM {
  PDEVICE_OBJECT device;
  // True from IoQueueWorkItem until just before the routine runs.
  std::atomic<bool> queued{false};
};

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  zk::RequireIrql("IoAllocateWorkItem", DISPATCH_LEVEL);
  // Lets a test make this allocation fail; the driver then gets nullptr and the count of work
  // items does not change.
  if (zk::TakeAllocationFailure()) return nullptr;
  PIO_WORKITEM item = new _IO_WORKITEM;
  item->device = DeviceObject;
  zk::CountWorkItem(+1);
  return item;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
  (void)QueueType;
  zk::RequireIrql("IoQueueWorkItem", DISPATCH_LEVEL);
  // Sets the flag and reads its old value in one step, so of two threads queueing the same item
  // one goes on and the other is reported.
  if (IoWorkItem->queued.exchange(true)) {
    zk::Violation("IoQueueWorkItem on a work item that is already queued");
    return;
  }
  PDEVICE_OBJECT device = IoWorkItem->device;
  // Keeps the device alive until the routine has returned, even if the driver deletes it
  // meanwhile.
  ObfReferenceObject(device);
  zk::RunOnSystemWorker([IoWorkItem, WorkerRoutine, Context, device] {
    // Cleared before the routine runs, so the routine may queue the item again or free it. For the
    // same reason the item is not touched afterwards; device and Context are copies.
    IoWorkItem->queued.store(false);
    WorkerRoutine(device, Context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      zk::Violation("a work item's routine returned above PASSIVE_LEVEL");
    ObfDereferenceObject(device);
  });
}

// Accepts an item that was never queued, or whose routine has begun. One still waiting is reported
// and left alone, because the queued work is going to read it.
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  zk::RequireIrql("IoFreeWorkItem", DISPATCH_LEVEL);
  if (IoWorkItem->queued.load()) {
    zk::Violation("IoFreeWorkItem on a work item that is still queued");
    return;
  }
  zk::CountWorkItem(-1);
  delete IoWorkItem;
}
