// The object namespace, device objects and their stacks, device registry keys and
// properties.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "driver/testbed/kernel/kernel_internal.h"

namespace zk {
// Keeps one table of named devices and symbolic links, plus the device stacks and open registry
// keys, behind the kernel calls a driver makes. A device starts in NewDevice, is chained into a
// stack through AttachedDevice (upwards) and Kernel->attachedTo (downwards), and normally leaves
// memory through FreeIfUnused once it is both deleted and unreferenced. Devices and links share
// one table, so they compete for the same names. ObjectLock is not recursive: code that holds it
// works with the unlocked helpers TopOfStack, NewDevice, IsDevice and FreeIfUnused and must not
// call the functions that lock for themselves.
ULONG DriverPoolTag();
}

namespace {

struct NameEntry {
  PDEVICE_OBJECT device = nullptr;  // a device's name
  std::u16string linkTarget;        // a symbolic link's target name
  // Decides which of the two fields above counts: a link has no device pointer, a device has no
  // target.
  bool isLink = false;
};

// An open device key. Its own address is the handle given to the driver, and ZwQueryValueKey
// checks the access kept here on each read.
struct RegistryKey {
  PDEVICE_OBJECT pdo;
  ACCESS_MASK granted;
};

// Keyed by the lower-cased name from Key, so lookups, inserts and erases must all go through Key.
// The device pointers do not own anything; gDevices does.
std::map<std::u16string, NameEntry> gNames;
// Device objects alive. One is freed once deleted and no longer referenced, as the object
// manager frees it: a driver that touches it after that reads freed memory.
std::vector<std::unique_ptr<DEVICE_OBJECT>> gDevices;
// Held by unique_ptr so that a key's address, which is its handle, stays the same when the vector
// grows.
std::vector<std::unique_ptr<RegistryKey>> gOpenKeys;

// Copies a counted string. Length is in bytes, so a Length of 6 gives 3 characters, and no
// terminator is needed or looked for. A null string or a null buffer gives an empty result, which
// IoCreateDevice takes as "unnamed".
std::u16string Text(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  std::u16string out;
  for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i)
    out.push_back(static_cast<char16_t>(s->Buffer[i]));
  return out;
}

// Names compare without regard to case, as the object manager compares them.
std::u16string Key(std::u16string name) {
  for (auto& c : name) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return name;
}

// Compares addresses without reading through the pointer, so it can be asked about a device that
// has already been freed. Callers must ask before they touch device->Kernel, and must hold the
// object lock.
bool IsDevice(PDEVICE_OBJECT device) {
  return std::any_of(gDevices.begin(), gDevices.end(),
                     [device](const auto& d) { return d.get() == device; });
}

// Under the object lock: frees a deleted device object nothing refers to any more.
void FreeIfUnused(PDEVICE_OBJECT device) {
  // Both conditions are needed: a deleted device that is still referenced stays until
  // ObfDereferenceObject drops the last reference, and an unreferenced one stays until
  // IoDeleteDevice marks it.
  if (!device->Kernel->deleted || __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) > 0)
    return;
  const auto it = std::find_if(gDevices.begin(), gDevices.end(),
                               [device](const auto& d) { return d.get() == device; });
  if (it == gDevices.end()) return;
  // The kernel part is a separate allocation behind a raw pointer, so erasing the device would not
  // free it. It has to go before the fill below, which overwrites that pointer.
  delete device->Kernel;
  // Overwrites the fields before the memory is released, so that old values such as DriverObject
  // or the stack links do not linger in it.
  zk::FillWithPattern(device, sizeof(DEVICE_OBJECT));
  gDevices.erase(it);
}

}  // namespace

namespace zk {

// Built on first use and shared with the other kernel sources. It is a plain mutex: taking it
// again on the same thread is not allowed.
std::mutex& ObjectLock() {
  static std::mutex lock;
  return lock;
}

// Follows AttachedDevice upwards; a device with nothing attached is its own top. Takes no lock
// itself, so that callers already holding ObjectLock can use it.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

// Resolves a name through links to a device. A link stores its target as text and is resolved here
// on each lookup, so it may be created before its device and may outlive it; a target that is not
// in the table gives nullptr.
PDEVICE_OBJECT FindDevice(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  std::u16string key = Key(name);
  // Bounds the lookups so that links pointing at each other end in nullptr instead of looping. A
  // link to a device takes two lookups; a chain of seven links and then a device just fits in
  // eight.
  for (int hops = 0; hops < 8; ++hops) {
    const auto it = gNames.find(key);
    if (it == gNames.end()) return nullptr;
    if (!it->second.isLink) return it->second.device;
    key = Key(it->second.linkTarget);
  }
  return nullptr;
}

bool LinkExists(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  const auto it = gNames.find(Key(name));
  return it != gNames.end() && it->second.isLink;
}

// Gives the target as it was written, without resolving it further. An unknown name and a device's
// name both give an empty string.
std::u16string LinkTarget(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  const auto it = gNames.find(Key(name));
  return it != gNames.end() && it->second.isLink ? it->second.linkTarget : std::u16string();
}

// Copies the driver's list under the lock, newest device first because NewDevice inserts at the
// head. The pointers carry no reference, so a device deleted afterwards leaves a stale entry in
// the copy.
std::vector<PDEVICE_OBJECT> DevicesOf(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  std::vector<PDEVICE_OBJECT> out;
  for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) out.push_back(d);
  return out;
}

// The device directly below, not the bottom of the stack; nullptr when the device is attached to
// nothing.
PDEVICE_OBJECT AttachedBelow(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  return device->Kernel->attachedTo;
}

// Builds a device and enters it in the name table, the driver's list and gDevices. The caller must
// hold ObjectLock and must already have checked the name, because an existing entry would be
// overwritten here. IoCreateDevice and CreatePdo both call it with the lock held.
PDEVICE_OBJECT NewDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::u16string& name,
                         DEVICE_TYPE type) {
  auto device = std::make_unique<DEVICE_OBJECT>();
  std::memset(device.get(), 0, sizeof(DEVICE_OBJECT));
  device->Type = 3;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
  device->DriverObject = driver;
  device->DeviceType = type;
  // A device alone needs one IRP stack location; IoAttachDeviceToDeviceStack raises this when the
  // device joins a stack.
  device->StackSize = 1;
  // Stays set until the driver clears it; zk::AddDevice reports a new device that still has it.
  device->Flags = DO_DEVICE_INITIALIZING;
  device->Kernel = new DeviceKernelPart;
  device->Kernel->name = name;
  // Zeroed, as IoCreateDevice hands it out; 16-byte aligned like pool.
  device->Kernel->extension.assign(extensionSize + 16, 0);
  // With no extension asked for, DeviceExtension stays null from the memset above.
  if (extensionSize > 0) {
    auto* raw = device->Kernel->extension.data();
    // Moves up to the next multiple of 16. An address with remainder 8 advances by 16 - 8 = 8;
    // with remainder 0 the outer % 16 turns 16 into 0. The advance is at most 15, which the 16
    // spare bytes cover.
    device->DeviceExtension = raw + (16 - reinterpret_cast<uintptr_t>(raw) % 16) % 16;
  }
  // Taken before the unique_ptr is moved into gDevices; the object itself does not move.
  PDEVICE_OBJECT out = device.get();
  if (!name.empty()) gNames[Key(name)] = NameEntry{out, {}, false};
  if (driver != nullptr) {
    out->NextDevice = driver->DeviceObject;
    driver->DeviceObject = out;
  }
  gDevices.push_back(std::move(device));
  return out;
}

// Replaces the bus's own answers for one PDO: BusDispatch tries this function first, for any kind
// of IRP. Returns false for a device that is unknown or is not a PDO.
bool SetPdoDispatch(PDEVICE_OBJECT pdo, std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> dispatch) {
  std::lock_guard<std::mutex> lock(ObjectLock());
  if (!IsDevice(pdo) || !pdo->Kernel->isPdo) return false;
  pdo->Kernel->pdo.dispatch = std::move(dispatch);
  return true;
}

void ResetObjects() {
  std::lock_guard<std::mutex> lock(ObjectLock());
  // Reference counts are ignored here: the whole world ends, so the kernel parts are freed by hand
  // and the devices go with the vector.
  for (auto& d : gDevices) delete d->Kernel;
  gDevices.clear();
  gNames.clear();
  gOpenKeys.clear();
}

}  // namespace zk

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
  UNREFERENCED_PARAMETER(Exclusive);
  zk::RequireIrql("IoCreateDevice", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  const std::u16string name = Text(DeviceName);
  // The table also holds links, so a device cannot take a link's name either. On a collision
  // *DeviceObject is left as it was.
  if (!name.empty() && gNames.count(Key(name)) != 0) return STATUS_OBJECT_NAME_COLLISION;
  PDEVICE_OBJECT device = zk::NewDevice(DriverObject, DeviceExtensionSize, name, DeviceType);
  device->Characteristics = DeviceCharacteristics;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// Marks the device deleted, takes it out of the name table and its driver's list, and frees it if
// nothing refers to it. Problems are noted while the lock is held and reported after it is
// released.
VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  zk::RequireIrql("IoDeleteDevice", PASSIVE_LEVEL);
  std::unique_lock<std::mutex> lock(zk::ObjectLock());
  // A device that was deleted but is still referenced is found by IsDevice, so the deleted flag is
  // what catches a second delete.
  if (!IsDevice(DeviceObject) || DeviceObject->Kernel->deleted) {
    lock.unlock();
    zk::Violation("IoDeleteDevice on a device object that does not exist");
    return;
  }
  // Read now, because the device may be gone after FreeIfUnused below.
  const bool attached =
      DeviceObject->Kernel->attachedTo != nullptr || DeviceObject->AttachedDevice != nullptr;
  // Has to be set before FreeIfUnused, which does nothing for a device that is not marked.
  DeviceObject->Kernel->deleted = true;
  // The name is free for reuse at once, even while references keep the object itself alive.
  if (!DeviceObject->Kernel->name.empty()) gNames.erase(Key(DeviceObject->Kernel->name));
  bool lastOfDriver = false;
  if (PDRIVER_OBJECT driver = DeviceObject->DriverObject; driver != nullptr) {
    // Walks the links rather than the devices, so p first points at the driver's head pointer and
    // removing the first device needs no special case.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
    }
    // PDOs are left out: the pool check below is about the tested driver's memory, not the bus's.
    lastOfDriver = driver->DeviceObject == nullptr && !DeviceObject->Kernel->isPdo;
  }
  // A device still in a stack is kept, since its neighbours point at it.
  if (!attached) FreeIfUnused(DeviceObject);
  lock.unlock();
  if (attached) zk::Violation("a device object deleted while still attached to a stack");
  if (lastOfDriver) {
    // Counts blocks under the driver's tag once its last device is gone. Two blocks left, for
    // instance, are reported as "2 pool block(s)".
    const size_t left = zk::PoolBlocks(zk::DriverPoolTag());
    if (left != 0) {
      zk::Violation(std::to_string(left) +
                    " pool block(s) under the driver's tag still allocated when its last "
                    "device object was deleted");
    }
  }
}

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  zk::RequireIrql("IoCreateSymbolicLink", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  const std::u16string link = Text(SymbolicLinkName);
  if (link.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (gNames.count(Key(link)) != 0) return STATUS_OBJECT_NAME_COLLISION;
  // The target is stored as text and not checked for existence; FindDevice resolves it when asked.
  gNames[Key(link)] = NameEntry{nullptr, Text(DeviceName), true};
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  zk::RequireIrql("IoDeleteSymbolicLink", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  const auto it = gNames.find(Key(Text(SymbolicLinkName)));
  // A device's name is refused here as not found, so this call cannot remove a device from the
  // table.
  if (it == gNames.end() || !it->second.isLink) return STATUS_OBJECT_NAME_NOT_FOUND;
  gNames.erase(it);
  return STATUS_SUCCESS;
}

// Puts SourceDevice on top of the whole stack, wherever in it TargetDevice lies, and returns the
// device it now sits on. Returns nullptr and changes nothing if the top is being deleted or the
// PDO is set to refuse.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
  zk::RequireIrql("IoAttachDeviceToDeviceStack", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  PDEVICE_OBJECT top = zk::TopOfStack(TargetDevice);
  if (top->Kernel->deleted ||
      (TargetDevice->Kernel->isPdo && TargetDevice->Kernel->pdo.refuseAttach))
    return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->Kernel->attachedTo = top;
  // One more than the device below: over a PDO of 1, the first driver gets 2 and a filter above it
  // 3. NewStackIrp allocates that many locations for an IRP sent to the top.
  SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and clears both directions
// of the link. With nothing attached above, it changes nothing.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  zk::RequireIrql("IoDetachDevice", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (above != nullptr) above->Kernel->attachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  zk::RequireIrql("IoGetAttachedDeviceReference", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  PDEVICE_OBJECT top = zk::TopOfStack(DeviceObject);
  // Counted under the same lock as the search, so the top cannot be freed between being found and
  // being referenced. The caller must give it back with ObfDereferenceObject.
  __atomic_add_fetch(&top->ReferenceCount, 1, __ATOMIC_SEQ_CST);
  return top;
}

// Treats the object as a device and takes no lock, so the caller must already know that it is
// alive.
VOID FASTCALL ObfReferenceObject(PVOID Object) {
  __atomic_add_fetch(&static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount, 1, __ATOMIC_SEQ_CST);
}

VOID FASTCALL ObfDereferenceObject(PVOID Object) {
  zk::RequireIrql("ObfDereferenceObject", DISPATCH_LEVEL);
  PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(Object);
  bool below = false;
  {
    std::lock_guard<std::mutex> lock(zk::ObjectLock());
    // Checked before any field is read, since the device may already have been freed. Setting the
    // pointer to null carries "unknown" out of the locked block.
    if (!IsDevice(device)) {
      device = nullptr;
    } else {
      // Going from 1 to 0 is the normal last release; going from 0 to -1 means one release too
      // many, which is reported below after the lock is gone.
      below = __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST) < 0;
      // The last reference to a deleted device object: it goes now.
      if (!below && device->AttachedDevice == nullptr && device->Kernel->attachedTo == nullptr)
        FreeIfUnused(device);
    }
  }
  if (device == nullptr) {
    zk::Violation("ObfDereferenceObject on an object the kernel layer does not know");
    return;
  }
  if (below) zk::Violation("an object dereferenced more often than referenced");
}

// Opens the device key of a PDO that is configured to have one. The requested access is recorded,
// not judged here; reads are checked against it later.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
  zk::RequireIrql("IoOpenDeviceRegistryKey", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  if (!IsDevice(DeviceObject) || !DeviceObject->Kernel->isPdo) return STATUS_INVALID_DEVICE_REQUEST;
  if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE || !DeviceObject->Kernel->pdo.hasDeviceKey)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  gOpenKeys.push_back(std::make_unique<RegistryKey>(RegistryKey{DeviceObject, DesiredAccess}));
  *DevInstRegKey = gOpenKeys.back().get();
  return STATUS_SUCCESS;
}

// Looks up a value by name, without regard to case, and writes it as KEY_VALUE_FULL_INFORMATION.
// The handle is checked first, then its access, the information class and the name; a failure at
// one of these leaves *ResultLength untouched.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  zk::RequireIrql("ZwQueryValueKey", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  // The handle is compared by address and not read through, so one that was closed or never issued
  // is turned away with STATUS_INVALID_PARAMETER.
  const auto key = std::find_if(gOpenKeys.begin(), gOpenKeys.end(),
                                [KeyHandle](const auto& k) { return k.get() == KeyHandle; });
  if (key == gOpenKeys.end()) return STATUS_INVALID_PARAMETER;
  // A handle allows what it was opened for. Windows skips this check for a kernel-mode
  // caller, but an independent kernel (Wine's) does not: a driver that reads a value must
  // ask for KEY_QUERY_VALUE.
  if (((*key)->granted & KEY_QUERY_VALUE) == 0) return STATUS_ACCESS_DENIED;
  if (KeyValueInformationClass != KeyValueFullInformation) return STATUS_NOT_IMPLEMENTED;
  const std::u16string name = Text(ValueName);
  const auto& values = (*key)->pdo->Kernel->pdo.deviceKey;
  const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) {
    return Key(zk::Wide(v.first.c_str())) == Key(name);
  });
  if (value == values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The fixed part, the name, then the data at an offset rounded up to 4 bytes.
  const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
  const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  // Adding 3 and clearing the low two bits rounds up to a multiple of 4. With 20 fixed bytes and a
  // five-letter name of 10 bytes, 33 becomes 32; a REG_DWORD's 4 bytes then make needed 36.
  const ULONG dataOffset = (fixed + nameBytes + 3) & ~3u;
  const ULONG dataLength = static_cast<ULONG>(value->second.data.size());
  const ULONG needed = dataOffset + dataLength;
  // Set before the length checks, so a caller can ask with a short buffer, learn the size and call
  // again.
  if (ResultLength != nullptr) *ResultLength = needed;
  // Too short even for the header: nothing is written to the buffer.
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(KeyValueInformation);
  info->TitleIndex = 0;
  info->Type = value->second.type;
  info->DataOffset = dataOffset;
  info->DataLength = dataLength;
  info->NameLength = nameBytes;
  // The header fits but the name and data do not. The caller has the type and lengths by now and
  // nothing after them.
  if (Length < needed) return STATUS_BUFFER_OVERFLOW;
  // The name goes back in the caller's spelling, not the stored one, and without a terminator;
  // NameLength tells where it ends.
  for (size_t i = 0; i < name.size(); ++i) info->Name[i] = static_cast<WCHAR>(name[i]);
  if (dataLength > 0)
    std::memcpy(static_cast<uint8_t*>(KeyValueInformation) + dataOffset, value->second.data.data(),
                dataLength);
  return STATUS_SUCCESS;
}

// Ends a handle from IoOpenDeviceRegistryKey. Closing it a second time no longer finds it and
// returns STATUS_INVALID_PARAMETER.
NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  zk::RequireIrql("ZwClose", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  const auto key = std::find_if(gOpenKeys.begin(), gOpenKeys.end(),
                                [Handle](const auto& k) { return k.get() == Handle; });
  if (key == gOpenKeys.end()) return STATUS_INVALID_PARAMETER;
  gOpenKeys.erase(key);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                   DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                   PVOID PropertyBuffer, PULONG ResultLength) {
  zk::RequireIrql("IoGetDeviceProperty", PASSIVE_LEVEL);
  std::lock_guard<std::mutex> lock(zk::ObjectLock());
  if (!IsDevice(DeviceObject) || !DeviceObject->Kernel->isPdo) return STATUS_INVALID_DEVICE_REQUEST;
  const zk::PdoConfig& config = DeviceObject->Kernel->pdo;
  if (DeviceProperty != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER;
  // A configured failure comes before the size is worked out, so *ResultLength is not set in that
  // case.
  if (config.propertyFailure) return *config.propertyFailure;
  // A multi-string: each ID terminated, one more terminator at the end.
  std::u16string ids;
  // IDs "AB" and "C" become A B 0 C 0 0: 6 characters, 12 bytes. With no IDs, the single closing
  // terminator is left, 2 bytes.
  for (const auto& id : config.hardwareIds) {
    ids += zk::Wide(id.c_str());
    ids.push_back(0);
  }
  ids.push_back(0);
  const ULONG bytes = static_cast<ULONG>(ids.size() * sizeof(WCHAR));
  *ResultLength = bytes;
  // The needed size has already been stored, so a first call with a short buffer can be used to
  // learn it.
  if (BufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<WCHAR*>(PropertyBuffer);
  for (size_t i = 0; i < ids.size(); ++i) out[i] = static_cast<WCHAR>(ids[i]);
  return STATUS_SUCCESS;
}

}  // extern "C"
