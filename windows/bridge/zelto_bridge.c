/* zelto_bridge.sys: a kernel driver that stands in for the scanner's kernel
 * drivers under Wine. It creates two devices,
 *   \\.\ZeltoBridgeSTI    the still-image driver's interface (port protocol)
 *   \\.\ZeltoBridgeIoctl  the private control codes
 * and forwards every request on them, as one device-channel request frame,
 * over a named pipe to the relay program (zelto_bridge_relay.exe), which
 * passes it to the simulated scanner. Each opened handle has its own pipe
 * connection, so each handle is one connection to the scanner, as a socket
 * is on Linux.
 *
 * Frames (little-endian):
 *   request: u32 size | u8 op | u32 code | u32 capacity | payload
 *   reply:   u32 size | u8 ok | u32 error | u32 backLength | back | output
 * Both sizes count the bytes after the size word.
 *
 * Wine runs drivers in a process of their own, so a driver cannot reach the
 * caller's memory: neither the data pointer inside a still-image IO_BLOCK nor
 * the caller's input buffer. Two request forms carry those bytes instead:
 *  - IOCTL_WRITE_REGISTERS with the data bytes right after the 24-byte
 *    IO_BLOCK in the input buffer (input length 24 + uLength);
 *  - ZELTO_BRIDGE_IOCTL_WITH_BACK, which wraps any control request and
 *    returns the bytes the driver would write into the caller's input buffer
 *    ("back") ahead of the output. */
#include <ntddk.h>

#define BRIDGE_POOL_TAG 0x7A62746Cu /* 'lbtz' */

/* Request operations of the device channel. */
enum { kOpControl = 1, kOpRead = 2, kOpWrite = 3, kOpFlush = 4 };

/* The still-image driver's register requests (usbscan's codes). */
#define BRIDGE_IOCTL_READ_REGISTERS 0x8000200Cu
#define BRIDGE_IOCTL_WRITE_REGISTERS 0x80002010u
/* Input: u32 code | u32 capacity | the request's input bytes.
 * Output: u32 backLength | back | the request's output bytes. */
#define ZELTO_BRIDGE_IOCTL_WITH_BACK \
  CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* The 64-bit IO_BLOCK: uOffset, uLength, pbyData, uIndex, padding. */
enum { kIoBlockBytes = 24 };

/* Bounds on one frame; the largest transfer the library makes is far
 * smaller. A reply larger than this drops the connection. */
enum { kMaxFrameBody = 16 * 1024 * 1024 };

typedef struct BridgeDevice {
  const WCHAR* pipeName;
} BridgeDevice;

/* One opened handle: its pipe connection and the lock that keeps its
 * request/reply pairs in order. */
typedef struct BridgeHandle {
  HANDLE pipe;
  KMUTEX lock;
} BridgeHandle;

static const WCHAR kStiDevice[] = L"\\Device\\ZeltoBridgeSTI";
static const WCHAR kStiLink[] = L"\\DosDevices\\ZeltoBridgeSTI";
static const WCHAR kStiPipe[] = L"\\??\\pipe\\ZeltoBridgeSTI";
static const WCHAR kIoctlDevice[] = L"\\Device\\ZeltoBridgeIoctl";
static const WCHAR kIoctlLink[] = L"\\DosDevices\\ZeltoBridgeIoctl";
static const WCHAR kIoctlPipe[] = L"\\??\\pipe\\ZeltoBridgeIoctl";

static void PutU32(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
  p[2] = (UCHAR)(v >> 16);
  p[3] = (UCHAR)(v >> 24);
}

static ULONG GetU32(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

/* A Win32 error code from the scanner, as the status whose Win32 form it is
 * (the caller's GetLastError gives the code back). */
static NTSTATUS StatusOfWin32Error(ULONG error) {
  if (error == 0 || error > 0xFFFF) return STATUS_UNSUCCESSFUL;
  return (NTSTATUS)(0xC0070000u | error);
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS WriteAll(HANDLE pipe, const UCHAR* data, ULONG length) {
  while (length > 0) {
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwWriteFile(pipe, NULL, NULL, NULL, &io, (PVOID)data, length, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    if (io.Information == 0 || io.Information > length) return STATUS_PIPE_BROKEN;
    data += io.Information;
    length -= (ULONG)io.Information;
  }
  return STATUS_SUCCESS;
}

static NTSTATUS ReadAll(HANDLE pipe, UCHAR* data, ULONG length) {
  while (length > 0) {
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwReadFile(pipe, NULL, NULL, NULL, &io, data, length, NULL, NULL);
    if (!NT_SUCCESS(status)) return status;
    if (io.Information == 0 || io.Information > length) return STATUS_PIPE_BROKEN;
    data += io.Information;
    length -= (ULONG)io.Information;
  }
  return STATUS_SUCCESS;
}

/* The parsed reply of one request; the buffer belongs to the caller. */
typedef struct Reply {
  UCHAR* frame; /* the reply body, from pool */
  BOOLEAN ok;
  ULONG error;
  const UCHAR* back;
  ULONG backLength;
  const UCHAR* output;
  ULONG outputLength;
} Reply;

/* Sends one request frame and reads its reply. Fails (and the connection
 * is then unusable) when the pipe breaks or the reply is malformed: a back
 * longer than `maxBack` or an output longer than `capacity`. */
static NTSTATUS Transact(BridgeHandle* handle, UCHAR op, ULONG code, ULONG capacity,
                         const UCHAR* payload1, ULONG length1, const UCHAR* payload2,
                         ULONG length2, ULONG maxBack, Reply* reply) {
  NTSTATUS status;
  UCHAR header[13];
  UCHAR sizeBytes[4];
  ULONG size;
  RtlZeroMemory(reply, sizeof *reply);
  if (handle->pipe == NULL) return STATUS_PIPE_BROKEN;
  if (length1 > kMaxFrameBody || length2 > kMaxFrameBody - length1) return STATUS_INVALID_PARAMETER;

  PutU32(header, 9 + length1 + length2);
  header[4] = op;
  PutU32(header + 5, code);
  PutU32(header + 9, capacity);

  KeWaitForSingleObject(&handle->lock, Executive, KernelMode, FALSE, NULL);
  status = WriteAll(handle->pipe, header, sizeof header);
  if (NT_SUCCESS(status) && length1 > 0) status = WriteAll(handle->pipe, payload1, length1);
  if (NT_SUCCESS(status) && length2 > 0) status = WriteAll(handle->pipe, payload2, length2);
  if (NT_SUCCESS(status)) status = ReadAll(handle->pipe, sizeBytes, sizeof sizeBytes);
  if (NT_SUCCESS(status)) {
    size = GetU32(sizeBytes);
    if (size < 9 || size > kMaxFrameBody) status = STATUS_PIPE_BROKEN;
  }
  if (NT_SUCCESS(status)) {
    reply->frame = ExAllocatePoolWithTag(NonPagedPool, size, BRIDGE_POOL_TAG);
    if (reply->frame == NULL) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) status = ReadAll(handle->pipe, reply->frame, size);
  if (NT_SUCCESS(status)) {
    reply->ok = reply->frame[0] == 1;
    reply->error = GetU32(reply->frame + 1);
    reply->backLength = GetU32(reply->frame + 5);
    if (reply->backLength > size - 9 || reply->backLength > maxBack) {
      status = STATUS_PIPE_BROKEN;
    } else {
      reply->back = reply->frame + 9;
      reply->output = reply->back + reply->backLength;
      reply->outputLength = size - 9 - reply->backLength;
      if (reply->outputLength > capacity) status = STATUS_PIPE_BROKEN;
    }
  }
  if (!NT_SUCCESS(status)) {
    /* The stream is out of step (a reply may be left unread) or gone: no
     * later request may use it. */
    ZwClose(handle->pipe);
    handle->pipe = NULL;
  }
  KeReleaseMutex(&handle->lock, FALSE);
  if (!NT_SUCCESS(status) && reply->frame != NULL) {
    ExFreePoolWithTag(reply->frame, BRIDGE_POOL_TAG);
    reply->frame = NULL;
  }
  return status;
}

static void FreeReply(Reply* reply) {
  if (reply->frame != NULL) ExFreePoolWithTag(reply->frame, BRIDGE_POOL_TAG);
  reply->frame = NULL;
}

/* A lost connection is the scanner gone, as on Linux. */
static NTSTATUS TransportStatus(NTSTATUS status) {
  if (status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_INVALID_PARAMETER) return status;
  return StatusOfWin32Error(1167); /* ERROR_DEVICE_NOT_CONNECTED */
}

static NTSTATUS OpenPipe(const WCHAR* name, HANDLE* pipe) {
  UNICODE_STRING path;
  OBJECT_ATTRIBUTES attributes;
  IO_STATUS_BLOCK io;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  int attempt;
  RtlInitUnicodeString(&path, name);
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                             NULL);
  /* Between two connections the relay may have no free pipe instance for a
   * moment: retry for up to two seconds. */
  for (attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER delay;
    status = ZwCreateFile(pipe, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io,
                          NULL, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (status != STATUS_PIPE_NOT_AVAILABLE && status != STATUS_INSTANCE_NOT_AVAILABLE &&
        status != STATUS_PIPE_BUSY)
      break;
    delay.QuadPart = -20 * 10000LL; /* 20 ms */
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  return status;
}

static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  BridgeDevice* ext = (BridgeDevice*)device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  BridgeHandle* handle;
  NTSTATUS status;
  handle = ExAllocatePoolWithTag(NonPagedPool, sizeof *handle, BRIDGE_POOL_TAG);
  if (handle == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  KeInitializeMutex(&handle->lock, 0);
  status = OpenPipe(ext->pipeName, &handle->pipe);
  if (!NT_SUCCESS(status)) {
    DbgPrint("zelto_bridge: cannot reach the relay (%08lx)\n", (unsigned long)status);
    ExFreePoolWithTag(handle, BRIDGE_POOL_TAG);
    /* No relay: the scanner is not there. */
    return Complete(irp, StatusOfWin32Error(1167), 0);
  }
  stack->FileObject->FsContext = handle;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  BridgeHandle* handle = stack->FileObject ? (BridgeHandle*)stack->FileObject->FsContext : NULL;
  (void)device;
  if (handle != NULL) {
    if (handle->pipe != NULL) ZwClose(handle->pipe);
    ExFreePoolWithTag(handle, BRIDGE_POOL_TAG);
    stack->FileObject->FsContext = NULL;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static BridgeHandle* HandleOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return stack->FileObject ? (BridgeHandle*)stack->FileObject->FsContext : NULL;
}

/* The caller's data buffer of a read or a write. */
static UCHAR* TransferBuffer(PIRP irp) {
  if (irp->MdlAddress != NULL)
    return (UCHAR*)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer != NULL) return (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  return (UCHAR*)irp->UserBuffer;
}

static NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
  BridgeHandle* handle = HandleOf(irp);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  UCHAR* buffer = TransferBuffer(irp);
  Reply reply;
  NTSTATUS status;
  (void)device;
  if (handle == NULL) return Complete(irp, STATUS_INVALID_HANDLE, 0);
  if (length > 0 && buffer == NULL) return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
  status = Transact(handle, kOpRead, 0, length, NULL, 0, NULL, 0, 0, &reply);
  if (!NT_SUCCESS(status)) return Complete(irp, TransportStatus(status), 0);
  if (!reply.ok) {
    status = StatusOfWin32Error(reply.error);
    FreeReply(&reply);
    return Complete(irp, status, 0);
  }
  if (reply.outputLength > 0) RtlCopyMemory(buffer, reply.output, reply.outputLength);
  length = reply.outputLength;
  FreeReply(&reply);
  return Complete(irp, STATUS_SUCCESS, length);
}

static NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
  BridgeHandle* handle = HandleOf(irp);
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  UCHAR* buffer = TransferBuffer(irp);
  Reply reply;
  NTSTATUS status;
  (void)device;
  if (handle == NULL) return Complete(irp, STATUS_INVALID_HANDLE, 0);
  if (length > 0 && buffer == NULL) return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
  status = Transact(handle, kOpWrite, 0, 0, buffer, length, NULL, 0, 0, &reply);
  if (!NT_SUCCESS(status)) return Complete(irp, TransportStatus(status), 0);
  status = reply.ok ? STATUS_SUCCESS : StatusOfWin32Error(reply.error);
  FreeReply(&reply);
  return Complete(irp, status, length);
}

static NTSTATUS DispatchFlush(PDEVICE_OBJECT device, PIRP irp) {
  BridgeHandle* handle = HandleOf(irp);
  Reply reply;
  NTSTATUS status;
  (void)device;
  if (handle == NULL) return Complete(irp, STATUS_INVALID_HANDLE, 0);
  status = Transact(handle, kOpFlush, 0, 0, NULL, 0, NULL, 0, 0, &reply);
  if (!NT_SUCCESS(status)) return Complete(irp, TransportStatus(status), 0);
  status = reply.ok ? STATUS_SUCCESS : StatusOfWin32Error(reply.error);
  FreeReply(&reply);
  return Complete(irp, status, 0);
}

/* Forwards one control request. `input` holds `inputLength` bytes; the reply's
 * output goes to `output` (at most `capacity` bytes) and its back to `back`
 * (at most `maxBack` bytes; NULL when the caller cannot take one). */
static NTSTATUS ForwardControl(BridgeHandle* handle, ULONG code, const UCHAR* input,
                               ULONG inputLength, ULONG capacity, ULONG maxBack, Reply* reply) {
  if (code == BRIDGE_IOCTL_WRITE_REGISTERS || code == BRIDGE_IOCTL_READ_REGISTERS) {
    /* The IO_BLOCK flattened: offset, length, index, then for a write the
     * data bytes (which follow the block in the input buffer). */
    UCHAR flat[12];
    ULONG offset, length, index;
    if (inputLength < kIoBlockBytes) return STATUS_INVALID_PARAMETER;
    offset = GetU32(input);
    length = GetU32(input + 4);
    index = GetU32(input + 16);
    PutU32(flat, offset);
    PutU32(flat + 4, length);
    PutU32(flat + 8, index);
    if (code == BRIDGE_IOCTL_WRITE_REGISTERS) {
      if (inputLength != kIoBlockBytes + length) return STATUS_INVALID_PARAMETER;
      return Transact(handle, kOpControl, code, capacity, flat, sizeof flat,
                      input + kIoBlockBytes, length, 0, reply);
    }
    if (inputLength != kIoBlockBytes) return STATUS_INVALID_PARAMETER;
    return Transact(handle, kOpControl, code, capacity, flat, sizeof flat, NULL, 0, 0, reply);
  }
  return Transact(handle, kOpControl, code, capacity, input, inputLength, NULL, 0, maxBack, reply);
}

static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  BridgeHandle* handle = HandleOf(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR* input;
  UCHAR* output;
  UCHAR* inputCopy = NULL;
  Reply reply;
  NTSTATUS status;
  ULONG_PTR information = 0;
  (void)device;
  if (handle == NULL) return Complete(irp, STATUS_INVALID_HANDLE, 0);

  switch (code & 3) {
    case METHOD_BUFFERED:
      input = output = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      input = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
      output = irp->MdlAddress
                   ? (UCHAR*)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                   : NULL;
      break;
    default:
      input = (UCHAR*)stack->Parameters.DeviceIoControl.Type3InputBuffer;
      output = (UCHAR*)irp->UserBuffer;
      break;
  }
  if ((inputLength > 0 && input == NULL) || (outputLength > 0 && output == NULL))
    return Complete(irp, STATUS_INVALID_USER_BUFFER, 0);
  /* A buffered request's output overwrites its input: forward a copy. */
  if (inputLength > 0 && input == output) {
    inputCopy = ExAllocatePoolWithTag(NonPagedPool, inputLength, BRIDGE_POOL_TAG);
    if (inputCopy == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlCopyMemory(inputCopy, input, inputLength);
    input = inputCopy;
  }

  if (code == ZELTO_BRIDGE_IOCTL_WITH_BACK) {
    ULONG innerCode, capacity;
    if (inputLength < 8) {
      status = STATUS_INVALID_PARAMETER;
      goto done;
    }
    innerCode = GetU32(input);
    capacity = GetU32(input + 4);
    /* The output holds backLength, at most the whole inner input as back,
     * then at most `capacity` bytes of output. */
    if (outputLength < 4 || outputLength - 4 < inputLength - 8 ||
        outputLength - 4 - (inputLength - 8) < capacity) {
      status = STATUS_BUFFER_TOO_SMALL;
      goto done;
    }
    status = ForwardControl(handle, innerCode, input + 8, inputLength - 8, capacity,
                            inputLength - 8, &reply);
    if (!NT_SUCCESS(status)) {
      if (status != STATUS_INVALID_PARAMETER) status = TransportStatus(status);
      goto done;
    }
    if (reply.ok) {
      PutU32(output, reply.backLength);
      if (reply.backLength > 0) RtlCopyMemory(output + 4, reply.back, reply.backLength);
      if (reply.outputLength > 0)
        RtlCopyMemory(output + 4 + reply.backLength, reply.output, reply.outputLength);
      information = 4 + reply.backLength + reply.outputLength;
    }
  } else {
    /* Only the wrapped form can return a back. */
    status = ForwardControl(handle, code, input, inputLength, outputLength, 0, &reply);
    if (!NT_SUCCESS(status)) {
      if (status != STATUS_INVALID_PARAMETER) status = TransportStatus(status);
      goto done;
    }
    if (reply.ok && reply.outputLength > 0) RtlCopyMemory(output, reply.output, reply.outputLength);
    information = reply.outputLength;
  }
  status = reply.ok ? STATUS_SUCCESS : StatusOfWin32Error(reply.error);
  FreeReply(&reply);
done:
  if (inputCopy != NULL) ExFreePoolWithTag(inputCopy, BRIDGE_POOL_TAG);
  return Complete(irp, status, information);
}

static NTSTATUS CreateBridgeDevice(PDRIVER_OBJECT driver, const WCHAR* deviceName,
                                   const WCHAR* linkName, const WCHAR* pipeName) {
  UNICODE_STRING name, link;
  PDEVICE_OBJECT device;
  NTSTATUS status;
  RtlInitUnicodeString(&name, deviceName);
  RtlInitUnicodeString(&link, linkName);
  status = IoCreateDevice(driver, sizeof(BridgeDevice), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                          &device);
  if (!NT_SUCCESS(status)) return status;
  ((BridgeDevice*)device->DeviceExtension)->pipeName = pipeName;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) IoDeleteDevice(device);
  return status;
}

static void DriverUnload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kStiLink);
  IoDeleteSymbolicLink(&link);
  RtlInitUnicodeString(&link, kIoctlLink);
  IoDeleteSymbolicLink(&link);
  while (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  NTSTATUS status;
  (void)registryPath;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = DriverUnload;
  status = CreateBridgeDevice(driver, kStiDevice, kStiLink, kStiPipe);
  if (NT_SUCCESS(status)) status = CreateBridgeDevice(driver, kIoctlDevice, kIoctlLink, kIoctlPipe);
  if (!NT_SUCCESS(status)) DriverUnload(driver);
  return status;
}
