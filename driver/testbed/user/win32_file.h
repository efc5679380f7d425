// The Win32 file calls a user-mode program reaches a driver with, over our kernel layer:
// CreateFileA on "\\.\NAME" (followed through the DosDevices link), DeviceIoControl with
// the I/O manager's buffered and direct handling, CancelIo, CancelIoEx, waits on events
// and CloseHandle (cleanup, then close). Declared with the platform's names so the caller's source
// builds on both.
#pragma once

#include <stdint.h>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef uintptr_t ULONG_PTR_W;

typedef struct _OVERLAPPED {
  ULONG_PTR_W Internal;      // the request's status while and after it runs
  ULONG_PTR_W InternalHigh;  // the bytes it moved
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_COMMAND 22u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BUSY 170u
#define ERROR_MORE_DATA 234u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_NOT_FOUND 1168u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_SEM_TIMEOUT 121u
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

extern "C" {
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// As GetOverlappedResult, waiting at most dwMilliseconds (INFINITE: without limit); a wait
// that ends first fails with WAIT_TIMEOUT.
BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                           LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds,
                           BOOL bAlertable);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// Cancels the requests of the handle that the calling thread issued (the oldest systems'
// cancel); succeeds with nothing to cancel too.
BOOL CancelIo(HANDLE hFile);
// Waits for an event of CreateEventA at most dwMilliseconds: WAIT_OBJECT_0 once it is set,
// WAIT_TIMEOUT, or WAIT_FAILED for a handle that is no event. As on the platform, the
// completions of the waiter's own requests run during the wait.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// An event for an OVERLAPPED's hEvent. As on the platform, a request resets its event when
// it starts and sets it when it finishes; without one, the file handle itself is the event,
// and it is set by whichever of the handle's requests finishes first. GetOverlappedResult
// waits on that event and then reports what the OVERLAPPED holds: a request still running
// then counts as done with 0 bytes. Two requests in flight on one handle therefore each
// need an event of their own.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL CloseHandle(HANDLE hObject);
DWORD GetLastError(void);
// The NTSTATUS behind the last failure GetLastError reports (ntdll's, for tests and logs).
int32_t RtlGetLastNtStatus(void);
DWORD RtlNtStatusToDosError(int32_t Status);
}
