// The user-mode side of the I/O manager over our kernel layer: handles are file objects on
// the device a name leads to, requests are IRPs sent to the top of its stack, and buffers
// are copied or mapped as the platform does for each transfer method.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "driver/testbed/kernel/kernel_internal.h"
#include "driver/testbed/user/win32_file.h"

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;
thread_local NTSTATUS gLastStatus = STATUS_SUCCESS;

BOOL Fail(NTSTATUS status) {
  gLastStatus = status;
  gLastError = RtlNtStatusToDosError(status);
  return FALSE;
}

// One request in flight: where its result goes and the event its waiter sleeps on.
struct Request {
  KEVENT done;
  IO_STATUS_BLOCK result{};
  LPOVERLAPPED overlapped = nullptr;
  std::thread::id issuer;  // whose CancelIo cancels it
};

struct EventHandle {
  KEVENT event;
};

struct FileHandle {
  FILE_OBJECT file{};
  std::u16string fileName;  // the storage of file.FileName
  // Set when a request of this handle finishes; what an OVERLAPPED without an event of its
  // own is waited on.
  KEVENT finished;
  PDEVICE_OBJECT top = nullptr;  // referenced while the handle lives
  PDEVICE_OBJECT pdo = nullptr;  // the bottom of the stack, whose removal waits for handles
  bool overlapped = false;
  std::mutex lock;
  std::set<PIRP> inFlight;
  std::map<LPOVERLAPPED, std::shared_ptr<Request>> byOverlapped;
  std::map<PIRP, std::shared_ptr<Request>> requests;
  bool closing = false;  // the handle is closed; the close waits for `requests`
};

std::mutex gHandleLock;
std::set<FileHandle*> gHandles;
std::set<EventHandle*> gEvents;

FileHandle* Find(HANDLE h) {
  std::lock_guard<std::mutex> lock(gHandleLock);
  auto* handle = static_cast<FileHandle*>(h);
  return gHandles.count(handle) != 0 ? handle : nullptr;
}

EventHandle* FindEvent(HANDLE h) {
  std::lock_guard<std::mutex> lock(gHandleLock);
  auto* event = static_cast<EventHandle*>(h);
  return gEvents.count(event) != 0 ? event : nullptr;
}

// The event a request of `overlapped` signals: its own, or the file handle's.
PKEVENT EventOf(FileHandle* h, LPOVERLAPPED overlapped) {
  if (overlapped->hEvent != nullptr) {
    EventHandle* event = FindEvent(overlapped->hEvent);
    return event != nullptr ? &event->event : nullptr;
  }
  return &h->finished;
}

PIRP NewIrp(FileHandle* h, UCHAR major) {
  PIRP irp = IoAllocateIrp(h->top->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &h->file;
  irp->Tail.Overlay.OriginalFileObject = &h->file;
  irp->RequestorMode = UserMode;
  return irp;
}

// Sends the IRP; `finish` runs when it is finished, before the waiter wakes.
// With an OVERLAPPED, the request is findable by it before the IRP goes down: a completion
// may come before IofCallDriver returns.
void FinishClose(FileHandle* h);
void FinishRequest(FileHandle* h, const std::shared_ptr<Request>& request,
                   const std::function<void(PIRP)>& finish, PKEVENT signal, PIRP done);

std::shared_ptr<Request> Send(FileHandle* h, PIRP irp, std::function<void(PIRP)> finish,
                              NTSTATUS* returned, LPOVERLAPPED overlapped = nullptr) {
  auto request = std::make_shared<Request>();
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  request->overlapped = overlapped;
  request->issuer = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(h->lock);
    h->inFlight.insert(irp);
    h->requests[irp] = request;
    if (overlapped != nullptr) h->byOverlapped[overlapped] = request;
  }
  PKEVENT signal = overlapped != nullptr ? EventOf(h, overlapped) : nullptr;
  if (signal != nullptr) KeClearEvent(signal);
  // The caller's side of the completion comes as a special kernel APC to the calling thread:
  // in its wait when it waits for the request, or as soon as it is done otherwise.
  const std::thread::id issuer = std::this_thread::get_id();
  irp->Kernel->onFinished = [h, request, finish, signal, issuer](PIRP finished) {
    zk::QueueCompletionApc(issuer, [=] { FinishRequest(h, request, finish, signal, finished); });
  };
  const int apcsDisabled = zk::ApcDisableDepth();
  *returned = IofCallDriver(h->top, irp);
  // Back to user mode with APCs still disabled: a critical or guarded region (a lock that
  // enters one) left unbalanced, which the system stops on (APC_INDEX_MISMATCH).
  if (zk::ApcDisableDepth() != apcsDisabled) {
    zk::Violation(
        "a dispatch routine returned to user mode with kernel APCs still disabled (a critical "
        "or guarded region, or a lock that enters one, never left): APC_INDEX_MISMATCH");
  }
  return request;
}

void FinishRequest(FileHandle* h, const std::shared_ptr<Request>& request,
                   const std::function<void(PIRP)>& finish, PKEVENT signal, PIRP done) {
  {
    if (finish) finish(done);
    request->result = done->IoStatus;
    if (request->overlapped != nullptr) {
      // The count first: a waiter that sees the status sees the count with it.
      request->overlapped->InternalHigh = done->IoStatus.Information;
      __atomic_store_n(&request->overlapped->Internal,
                       static_cast<ULONG_PTR_W>(static_cast<uint32_t>(done->IoStatus.Status)),
                       __ATOMIC_RELEASE);
    }
    bool lastOfAClosedHandle;
    {
      std::lock_guard<std::mutex> lock(h->lock);
      h->inFlight.erase(done);
      h->requests.erase(done);
      lastOfAClosedHandle = h->closing && h->requests.empty();
    }
    done->Kernel->freed = true;
    zk::ReleaseIrp(done);
    // Only now is the request gone from the handle: a waiter woken here finds it finished.
    if (signal != nullptr) KeSetEvent(signal, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    if (lastOfAClosedHandle) zk::RunOnSystemWorker([h] { FinishClose(h); });
  }
}

NTSTATUS SendAndWait(FileHandle* h, UCHAR major);

// The file object's close, then the end of the handle; a device that went away while the
// handle was open is removed now that it is closed.
void FinishClose(FileHandle* h) {
  {
    std::lock_guard<std::mutex> lock(h->lock);
    h->closing = false;  // the close itself is no request the close waits for
  }
  SendAndWait(h, IRP_MJ_CLOSE);
  PDEVICE_OBJECT pdo = h->pdo;
  ObfDereferenceObject(h->top);
  delete h;
  zk::NoteHandleClosed(pdo);
}

NTSTATUS SendAndWait(FileHandle* h, UCHAR major) {
  NTSTATUS returned;
  auto request = Send(h, NewIrp(h, major), nullptr, &returned);
  KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE, nullptr);
  return request->result.Status;
}

}  // namespace

extern "C" {

DWORD GetLastError(void) {
  return gLastError;
}

int32_t RtlGetLastNtStatus(void) {
  return gLastStatus;
}

DWORD RtlNtStatusToDosError(int32_t Status) {
  switch (Status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_DEVICE_STATE: return ERROR_BAD_COMMAND;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_INVALID_DEVICE_REQUEST: return 1u;  // ERROR_INVALID_FUNCTION
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_DEVICE_BUSY: return ERROR_BUSY;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INSUFFICIENT_RESOURCES: return 1450u;  // ERROR_NO_SYSTEM_RESOURCES
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
    case STATUS_TIMEOUT: return ERROR_SEM_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwDesiredAccess;
  (void)dwShareMode;
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  const std::string name = lpFileName != nullptr ? lpFileName : "";
  const std::string devicePrefix = "\\\\.\\";
  if (name.compare(0, devicePrefix.size(), devicePrefix) != 0 ||
      dwCreationDisposition != OPEN_EXISTING) {
    Fail(STATUS_OBJECT_NAME_INVALID);
    gLastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // "\\.\NAME" is the DosDevices link NAME; whatever follows the link's name is a path
  // inside the device, which the open hands to its driver in the file object.
  const std::string path = name.substr(devicePrefix.size());
  const size_t slash = path.find('\\');
  const std::u16string link = zk::Wide(("\\DosDevices\\" + path.substr(0, slash)).c_str());
  const std::string inside = slash == std::string::npos ? std::string() : path.substr(slash);
  PDEVICE_OBJECT device = zk::FindDevice(link);
  if (device == nullptr) {
    Fail(STATUS_OBJECT_NAME_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A device object still being set up takes no opens.
  if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
    Fail(STATUS_NO_SUCH_DEVICE);
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_unique<FileHandle>();
  handle->file.Type = 5;
  handle->file.Size = sizeof(FILE_OBJECT);
  handle->file.DeviceObject = device;
  handle->fileName = zk::Wide(inside.c_str());
  handle->file.FileName.Buffer = reinterpret_cast<PWSTR>(handle->fileName.data());
  handle->file.FileName.Length = static_cast<USHORT>(handle->fileName.size() * sizeof(WCHAR));
  handle->file.FileName.MaximumLength = handle->file.FileName.Length;
  handle->top = IoGetAttachedDeviceReference(device);
  handle->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  KeInitializeEvent(&handle->finished, NotificationEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(gHandleLock);
    gHandles.insert(handle.get());
  }
  const NTSTATUS status = SendAndWait(handle.get(), IRP_MJ_CREATE);
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard<std::mutex> lock(gHandleLock);
      gHandles.erase(handle.get());
    }
    ObfDereferenceObject(handle->top);
    Fail(status);
    return INVALID_HANDLE_VALUE;
  }
  gLastError = ERROR_SUCCESS;
  gLastStatus = STATUS_SUCCESS;
  handle->pdo = zk::BottomOfStack(device);
  zk::NoteHandleOpened(handle->pdo);
  return handle.release();
}

HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  (void)lpEventAttributes;
  if (lpName != nullptr || !bManualReset) {
    gLastError = ERROR_NOT_SUPPORTED;  // only what an OVERLAPPED needs
    return nullptr;
  }
  auto* event = new EventHandle{};
  KeInitializeEvent(&event->event, NotificationEvent, bInitialState != FALSE);
  std::lock_guard<std::mutex> lock(gHandleLock);
  gEvents.insert(event);
  return event;
}

BOOL CloseHandle(HANDLE hObject) {
  if (EventHandle* event = FindEvent(hObject)) {
    {
      std::lock_guard<std::mutex> lock(gHandleLock);
      gEvents.erase(event);
    }
    delete event;
    return TRUE;
  }
  FileHandle* h = Find(hObject);
  if (h == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(gHandleLock);
    gHandles.erase(h);
  }
  SendAndWait(h, IRP_MJ_CLEANUP);
  // The close comes once nothing refers to the file object any more: at once when no
  // request of it is in flight; otherwise after the last one finished, from a system
  // worker thread, while the closing thread has long gone on.
  bool closeNow;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    closeNow = h->requests.empty();
    h->closing = true;
  }
  if (closeNow) FinishClose(h);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  FileHandle* h = Find(hDevice);
  if (h == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if ((nInBufferSize > 0 && lpInBuffer == nullptr) ||
      (nOutBufferSize > 0 && lpOutBuffer == nullptr))
    return Fail(STATUS_INVALID_PARAMETER);
  PIRP irp = NewIrp(h, IRP_MJ_DEVICE_CONTROL);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.IoControlCode = dwIoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = nInBufferSize;
  next->Parameters.DeviceIoControl.OutputBufferLength = nOutBufferSize;

  const ULONG method = METHOD_FROM_CTL_CODE(dwIoControlCode);
  uint8_t* systemBuffer = nullptr;
  DWORD systemBytes = 0;
  uint8_t* directBuffer = nullptr;
  PMDL mdl = nullptr;
  if (method == METHOD_BUFFERED) {
    // One system buffer as large as the larger of the two, holding the input.
    const DWORD size = nInBufferSize > nOutBufferSize ? nInBufferSize : nOutBufferSize;
    if (size > 0) {
      // Past the input the buffer holds whatever the pool held: a driver that answers with
      // bytes it never wrote shows up.
      systemBuffer = zk::NewSystemBuffer(size);
      systemBytes = size;
      if (nInBufferSize > 0) std::memcpy(systemBuffer, lpInBuffer, nInBufferSize);
    }
  } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
    // The input is copied; the output is the caller's own memory, described by an MDL.
    if (nInBufferSize > 0) {
      systemBuffer = zk::NewSystemBuffer(nInBufferSize);
      systemBytes = nInBufferSize;
      std::memcpy(systemBuffer, lpInBuffer, nInBufferSize);
    }
    if (nOutBufferSize > 0) {
      // The pages the MDL locks are the caller's; the driver sees them through a copy with
      // a guard after it, so that a write past their end is a finding, as the unmapped page
      // after a caller's buffer may make it on the platform. What the driver wrote goes
      // back to the caller when the request ends.
      directBuffer = zk::NewSystemBuffer(nOutBufferSize);
      std::memcpy(directBuffer, lpOutBuffer, nOutBufferSize);
      mdl = new MDL{};
      mdl->StartVa = directBuffer;
      mdl->MappedSystemVa = directBuffer;
      mdl->ByteCount = nOutBufferSize;
    }
  } else {
    next->Parameters.DeviceIoControl.Type3InputBuffer = lpInBuffer;
    irp->UserBuffer = lpOutBuffer;
  }
  irp->AssociatedIrp.SystemBuffer = systemBuffer;
  irp->MdlAddress = mdl;

  auto finish = [=](PIRP done) {
    if (method == METHOD_BUFFERED && systemBuffer != nullptr) {
      ULONG_PTR information = done->IoStatus.Information;
      if (information > nOutBufferSize) {
        zk::Violation("a buffered request completed with Information " +
                      std::to_string(information) + " above its output length " +
                      std::to_string(nOutBufferSize));
        information = nOutBufferSize;
        done->IoStatus.Information = information;
      }
      // Copied back unless the status is an error (warnings carry data too).
      if (static_cast<uint32_t>(done->IoStatus.Status) < 0xC0000000u && information > 0)
        std::memcpy(lpOutBuffer, systemBuffer, information);
    }
    zk::FreeSystemBuffer(systemBuffer, systemBytes);
    if (directBuffer != nullptr) {
      std::memcpy(lpOutBuffer, directBuffer, nOutBufferSize);
      zk::FreeSystemBuffer(directBuffer, nOutBufferSize, "a caller's buffer mapped by its MDL");
    }
    delete mdl;
  };
  NTSTATUS returned;
  const bool asynchronous = lpOverlapped != nullptr && h->overlapped;
  if (asynchronous) {
    lpOverlapped->InternalHigh = 0;
    __atomic_store_n(&lpOverlapped->Internal,
                     static_cast<ULONG_PTR_W>(static_cast<uint32_t>(STATUS_PENDING)),
                     __ATOMIC_RELEASE);
  }
  auto request = Send(h, irp, finish, &returned, asynchronous ? lpOverlapped : nullptr);
  if (asynchronous) {
    // (A request not finished without STATUS_PENDING is the Verifier's to report; the
    // caller still gets it as pending rather than a hang.)
    if (returned == STATUS_PENDING || KeReadStateEvent(&request->done) == 0) {
      // Results are written to the OVERLAPPED when the request finishes.
      gLastError = ERROR_IO_PENDING;
      gLastStatus = STATUS_PENDING;
      return FALSE;
    }
  }
  KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE, nullptr);
  if (asynchronous) {
    std::lock_guard<std::mutex> lock(h->lock);
    h->byOverlapped.erase(lpOverlapped);
  }
  if (lpBytesReturned != nullptr)
    *lpBytesReturned = static_cast<DWORD>(request->result.Information);
  if (!NT_SUCCESS(request->result.Status)) return Fail(request->result.Status);
  gLastError = ERROR_SUCCESS;
  gLastStatus = STATUS_SUCCESS;
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  return GetOverlappedResultEx(hFile, lpOverlapped, lpNumberOfBytesTransferred,
                               bWait ? INFINITE : 0, FALSE);
}

BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                           LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds,
                           BOOL bAlertable) {
  (void)bAlertable;
  FileHandle* h = Find(hFile);
  if (h == nullptr || lpOverlapped == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  const auto statusNow = [lpOverlapped] {
    return static_cast<NTSTATUS>(
        static_cast<uint32_t>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)));
  };
  NTSTATUS status = statusNow();
  if (status == STATUS_PENDING) {
    if (dwMilliseconds == 0) {
      gLastError = ERROR_IO_INCOMPLETE;
      return FALSE;
    }
    // The platform's way: wait for the event, then take what the OVERLAPPED says.
    PKEVENT event = EventOf(h, lpOverlapped);
    if (event == nullptr) {
      gLastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    LARGE_INTEGER wait;
    wait.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
    if (KeWaitForSingleObject(event, Executive, UserMode, FALSE,
                              dwMilliseconds == INFINITE ? nullptr : &wait) == STATUS_TIMEOUT) {
      gLastError = WAIT_TIMEOUT;
      return FALSE;
    }
    status = statusNow();
    // The event was set by another request of the handle: this one reads as done, with
    // whatever it has moved so far.
    if (status == STATUS_PENDING) status = STATUS_SUCCESS;
  }
  std::shared_ptr<Request> request;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    const auto it = h->byOverlapped.find(lpOverlapped);
    if (it != h->byOverlapped.end()) request = it->second;
  }
  // A request whose status is written is finishing: it is off the handle a moment later.
  if (request != nullptr && statusNow() != STATUS_PENDING) {
    KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE, nullptr);
    std::lock_guard<std::mutex> lock(h->lock);
    h->byOverlapped.erase(lpOverlapped);
  }
  if (lpNumberOfBytesTransferred != nullptr)
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (!NT_SUCCESS(status)) return Fail(status);
  gLastError = ERROR_SUCCESS;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  EventHandle* event = FindEvent(hHandle);
  if (event == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  LARGE_INTEGER wait;
  wait.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
  return KeWaitForSingleObject(&event->event, Executive, UserMode, FALSE,
                               dwMilliseconds == INFINITE ? nullptr : &wait) == STATUS_TIMEOUT
             ? WAIT_TIMEOUT
             : WAIT_OBJECT_0;
}

BOOL CancelIo(HANDLE hFile) {
  FileHandle* h = Find(hFile);
  if (h == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<PIRP> targets;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    for (PIRP irp : h->inFlight) {
      const auto it = h->requests.find(irp);
      if (it != h->requests.end() && it->second->issuer == caller) {
        irp->Kernel->references.fetch_add(1);  // kept alive while it is cancelled
        targets.push_back(irp);
      }
    }
  }
  for (PIRP irp : targets) {
    IoCancelIrp(irp);
    zk::ReleaseIrp(irp);
  }
  return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  FileHandle* h = Find(hFile);
  if (h == nullptr) {
    gLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::vector<PIRP> targets;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    for (PIRP irp : h->inFlight) {
      const auto it = h->requests.find(irp);
      if (lpOverlapped == nullptr ||
          (it != h->requests.end() && it->second->overlapped == lpOverlapped)) {
        irp->Kernel->references.fetch_add(1);  // kept alive while it is cancelled
        targets.push_back(irp);
      }
    }
  }
  if (targets.empty()) {
    gLastError = ERROR_NOT_FOUND;
    return FALSE;
  }
  for (PIRP irp : targets) {
    IoCancelIrp(irp);
    zk::ReleaseIrp(irp);
  }
  return TRUE;
}

}  // extern "C"
