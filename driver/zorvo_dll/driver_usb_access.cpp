// Written against the platform's file calls only (CreateFile, DeviceIoControl,
// WaitForSingleObject, CancelIo, GetOverlappedResult, CloseHandle): the same source builds
// for Windows, where the real kernel and driver answer, and on Linux, where the driver's
// test bed hands it a windows.h of its own whose calls reach our kernel layer. Every call
// is one that Windows XP has: the library loads on the oldest Windows the programs run on.
#include "driver/zorvo_dll/driver_usb_access.h"

#include <windows.h>

#include <cstdio>

#include "driver/zorvo/zorvo_ioctl.h"

namespace zuno {
namespace {

constexpr unsigned kFirstNumber = 1;
constexpr unsigned kLastNumber = 255;
// Endpoint 0 requests of the search and the selection.
constexpr int32_t kControlTimeoutMs = 1000;
// After a cancel, how long a transfer may take to come back before its pipe is aborted.
constexpr DWORD kCancelGraceMs = 200;

HANDLE AsHandle(void* h) {
  return static_cast<HANDLE>(h);
}

REQUEST_HEADER Header(int32_t timeout, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0,
                      uint32_t p4 = 0) {
  REQUEST_HEADER header{};
  header.Timeout = timeout;
  header.Param1 = p1;
  header.Param2 = p2;
  header.Param3 = p3;
  header.Param4 = p4;
  return header;
}

// A synchronous request on an overlapped handle: issued, then waited for without limit
// (the driver bounds every synchronous request by its header's time-out).
// It has an event of its own: a wait on the handle would end at whichever request of the
// handle finished first, and another thread of the caller may have one in flight.
bool Request(HANDLE h, DWORD code, REQUEST_HEADER header, void* out, DWORD outLength,
             DWORD* returned) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(h, code, &header, sizeof header, out, outLength, &bytes, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(h, &overlapped, &bytes, TRUE);
  CloseHandle(overlapped.hEvent);
  if (returned != nullptr) *returned = bytes;
  return ok != 0;
}

std::string DeviceNameOf(unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\zorvo-%04u", number);
  return name;
}

std::string Describe(const std::string& what, DWORD error) {
  return what + " (error " + std::to_string(error) + ")";
}

}  // namespace

// A transfer in flight. Its event is its own, for the reason Request's is.
struct DriverUsbAccess::Pending {
  Pending() : event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Pending() {
    if (event != nullptr) CloseHandle(event);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  HANDLE event;
  OVERLAPPED overlapped{};
  REQUEST_HEADER header{};
  uint32_t endpoint = 0;
  DWORD moved = 0;
  bool submitted = false;
  bool ok = false;  // finished at once, nothing to wait for
};

DriverUsbAccess::DriverUsbAccess(std::function<void()> beforeSearch)
    : beforeSearch_(std::move(beforeSearch)) {}

DriverUsbAccess::~DriverUsbAccess() {
  Disconnect();
}

AccessResult DriverUsbAccess::TransferFailure(unsigned long error) const {
  // The driver refuses requests of a device that stopped or left (the system's "bad
  // command" and "access denied" once its removal began), and the bus fails those of a
  // device that is gone: to the user, the adapter is not there any more.
  if (error == ERROR_BAD_COMMAND || error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND ||
      error == ERROR_DEVICE_NOT_CONNECTED)
    return AccessFailed(AccessStatus::kGone, Describe(name_ + " left", static_cast<DWORD>(error)));
  return AccessFailed(AccessStatus::kIoError, Describe(name_ + ": transfer through zorvo failed",
                                                       static_cast<DWORD>(error)));
}

void* DriverUsbAccess::OpenIfAdapter(unsigned number, uint32_t vendorId, uint32_t productId) {
  const std::string name = DeviceNameOf(number);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  uint8_t descriptor[18] = {};
  DWORD returned = 0;
  const bool read = Request(h, IOCTL_ZORVO_GET_DESCRIPTOR,
                            Header(kControlTimeoutMs, 1 /* device */, 0, 0, 0 /* device */),
                            descriptor, sizeof descriptor, &returned);
  const bool match = read && returned == sizeof descriptor &&
                     (descriptor[8] | (descriptor[9] << 8)) == static_cast<int>(vendorId) &&
                     (descriptor[10] | (descriptor[11] << 8)) == static_cast<int>(productId);
  if (!match) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

bool DriverUsbAccess::HeldDeviceIsThere() {
  // The driver answers its version itself, with no traffic to the device, and refuses every
  // request of a device that stopped or left: an answer means the device is still there.
  REQUEST_HEADER answer{};
  DWORD returned = 0;
  return Request(AsHandle(handle_), IOCTL_ZORVO_GET_VERSION, Header(0), &answer, sizeof answer,
                 &returned) &&
         returned == sizeof answer;
}

AccessResult DriverUsbAccess::Connect(uint32_t vendorId, uint32_t productId) {
  // A call while open keeps the device open; but the device behind an old handle may have
  // left (a loader start, the reboot after an update, an unplug), and the driver then
  // refuses every request on that handle: it is closed, and the device now present opened.
  if (handle_ != nullptr) {
    if (HeldDeviceIsThere()) return AccessDone();
    static_cast<void>(Disconnect());
  }
  if (beforeSearch_) beforeSearch_();
  HANDLE h = nullptr;
  unsigned number = kFirstNumber;
  for (; number <= kLastNumber && h == nullptr; ++number)
    h = AsHandle(OpenIfAdapter(number, vendorId, productId));
  if (h == nullptr) return AccessFailed(AccessStatus::kNoDevice);
  --number;
  const std::string name = DeviceNameOf(number);
  // The configuration the adapter offers first, read from its header.
  uint8_t header[9] = {};
  DWORD returned = 0;
  if (!Request(h, IOCTL_ZORVO_GET_DESCRIPTOR, Header(kControlTimeoutMs, 2, 0, 0, 0), header,
               sizeof header, &returned) ||
      returned < 6) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    return AccessFailed(AccessStatus::kIoError,
                        Describe(name + ": configuration descriptor not read", error));
  }
  if (!Request(h, IOCTL_ZORVO_SELECT_CONFIGURATION, Header(kControlTimeoutMs, header[5]), nullptr,
               0, nullptr)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    return AccessFailed(AccessStatus::kIoError,
                        Describe(name + ": configuration not selected", error));
  }
  if (!Request(h, IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0), nullptr, 0, nullptr)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_BUSY)
      return AccessFailed(AccessStatus::kBusy, name + ": interface 0 claimed by another program");
    return AccessFailed(AccessStatus::kIoError,
                        Describe(name + ": interface 0 not claimed", error));
  }
  handle_ = h;
  name_ = name;
  return AccessDone();
}

AccessResult DriverUsbAccess::Disconnect() {
  if (handle_ == nullptr) return AccessDone();
  Request(AsHandle(handle_), IOCTL_ZORVO_RELEASE_INTERFACE, Header(0, 0), nullptr, 0, nullptr);
  CloseHandle(AsHandle(handle_));
  handle_ = nullptr;
  name_.clear();
  return AccessDone();
}

AccessResult DriverUsbAccess::Submit(Pending* p, unsigned long code, uint32_t endpoint,
                                     uint8_t* data, uint32_t length) {
  p->header = Header(0, endpoint);
  p->endpoint = endpoint;
  p->overlapped = OVERLAPPED{};
  p->overlapped.hEvent = p->event;
  if (p->event == nullptr) return TransferFailure(GetLastError());
  // The data travels in the caller's own buffer, mapped by the system: nothing is copied.
  const BOOL ok = DeviceIoControl(AsHandle(handle_), static_cast<DWORD>(code), &p->header,
                                  sizeof p->header, data, length, &p->moved, &p->overlapped);
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    p->submitted = true;
    p->ok = ok != 0;
    return AccessDone();
  }
  return TransferFailure(GetLastError());
}

AccessResult DriverUsbAccess::Finish(Pending* p, uint32_t timeoutMs) {
  if (!p->submitted) return AccessFailed(AccessStatus::kIoError, "no transfer in flight");
  p->submitted = false;
  if (p->ok) return AccessDone();
  HANDLE h = AsHandle(handle_);
  // The request's own event is set when it finishes, whatever else the handle has in flight.
  if (WaitForSingleObject(p->event, timeoutMs) != WAIT_OBJECT_0) {
    // Our time-out: the request is cancelled, and if the stack does not give it back soon,
    // its pipe is aborted, which always ends it. The buffer stays ours until then. The
    // request was issued by this thread, whose requests on the handle CancelIo cancels:
    // this one alone, as each call has one transfer in flight.
    CancelIo(h);
    if (WaitForSingleObject(p->event, kCancelGraceMs) != WAIT_OBJECT_0)
      Request(h, IOCTL_ZORVO_ABORT_PIPE, Header(kControlTimeoutMs, p->endpoint), nullptr, 0,
              nullptr);
    // Finished after all, just as it was being cancelled: its data counts.
    return GetOverlappedResult(h, &p->overlapped, &p->moved, TRUE) != 0
               ? AccessDone()
               : AccessFailed(AccessStatus::kTimeOut);
  }
  return GetOverlappedResult(h, &p->overlapped, &p->moved, TRUE) != 0
             ? AccessDone()
             : TransferFailure(GetLastError());
}

AccessResult DriverUsbAccess::BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                       uint32_t* received, uint32_t timeoutMs) {
  if (handle_ == nullptr) return AccessFailed(AccessStatus::kNoDevice, "no device is open");
  if (capacity == 0) return AccessFailed(AccessStatus::kIoError, "read into an empty buffer");
  // Asked for when the caller wants the answer: the adapter keeps its response until an IN
  // takes it.
  Pending p;
  if (AccessResult r = Submit(&p, IOCTL_ZORVO_BULK_READ, endpoint, buffer, capacity); !r.ok())
    return r;
  if (AccessResult r = Finish(&p, timeoutMs); !r.ok()) return r;
  *received = p.moved;
  return AccessDone();
}

AccessResult DriverUsbAccess::BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                                        uint32_t* written, uint32_t timeoutMs) {
  if (handle_ == nullptr) return AccessFailed(AccessStatus::kNoDevice, "no device is open");
  // A write's data goes in the output buffer of an in-direct request, read-only to the
  // driver and the stack.
  Pending p;
  if (AccessResult r =
          Submit(&p, IOCTL_ZORVO_BULK_WRITE, endpoint, const_cast<uint8_t*>(data), length);
      !r.ok())
    return r;
  if (AccessResult r = Finish(&p, timeoutMs); !r.ok()) return r;
  if (written != nullptr) *written = p.moved;
  if (p.moved == length) return AccessDone();
  return AccessFailed(AccessStatus::kIoError, "the adapter took " + std::to_string(p.moved) +
                                                  " of " + std::to_string(length) + " bytes");
}

}  // namespace zuno
