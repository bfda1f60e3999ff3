// The stub's typed view of the UEFI firmware: status codes, tables, services and the protocol
// interfaces it calls. Layouts follow the UEFI specification (TCG2 and CC protocols follow
// their TCG / UEFI definitions, SMBIOS the UEFI PI specification). Members the stub never calls
// are typed as opaque pointers so the records keep their size and order.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg {

using EFI_STATUS = uint64_t;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using EFI_TPL = uint64_t;
using UINTN = uint64_t;
using CHAR16 = char16_t;
using BOOLEAN = uint8_t;

// The error codes are this top bit plus a small number, so EFI_NOT_FOUND is 0x800000000000000E.
// Compare against the full constant, never against the bare number 14.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// Looks at the top bit alone. A UEFI warning status is non-zero with that bit clear, so it passes
// as "no error" here yet still differs from EFI_SUCCESS.
constexpr bool efi_error(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// 4 + 2 + 2 + 8 leaves no padding, which a comparison of raw bytes depends on: a padding byte
// could make two equal GUIDs differ.
static_assert(sizeof(EFI_GUID) == 16);

// GUIDs are compared as 16 raw bytes, never field by field.
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b);

// 24 bytes in all, so the pointer-sized members that follow it in the service tables begin at
// offset 24, already aligned to 8.
struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};

// The fixed 32-bit base type matches what the firmware passes and stores. It also lets a variable
// hold values above EfiMaxMemoryType, which firmware may report for vendor-defined types, so check
// the range before indexing an array by type.
enum EFI_MEMORY_TYPE : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

// With AllocateMaxAddress and AllocateAddress, *Memory is an input as well as the result: the
// highest acceptable address or the exact one. It must be set before the call.
enum EFI_ALLOCATE_TYPE : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_TIMER_DELAY : uint32_t {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

constexpr uint32_t EVT_TIMER = 0x80000000u;

// Memory attributes (EFI_MEMORY_DESCRIPTOR.Attribute and the memory-attribute protocol).
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// The firmware's descriptors may be longer than this struct. Step through a map by the
// DescriptorSize that GetMemoryMap returns, not by sizeof or array indexing: with a size of 48 the
// second entry is at byte 48, not 40.
struct EFI_MEMORY_DESCRIPTOR {
  uint32_t Type;
  // Spells out the gap that aligns the 64-bit members: 4 + 4 + 4 * 8 = 40, as asserted below.
  uint32_t Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB units whatever page size the CPU uses, so 16 pages span 0x10000 bytes.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// Header of one node in a packed chain. Length is two bytes, low byte first, because nodes may sit
// at odd addresses; it includes these 4 bytes, so an end node holds {4, 0}. The next node starts
// Length bytes on, and a walker that accepts a length below 4 could loop forever.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};

constexpr uint8_t DEVICE_PATH_TYPE_MEDIA = 4;
constexpr uint8_t DEVICE_PATH_SUBTYPE_VENDOR_MEDIA = 3;
constexpr uint8_t DEVICE_PATH_SUBTYPE_FILE_PATH = 4;
constexpr uint8_t DEVICE_PATH_TYPE_END = 0x7f;
// Check the subtype together with DEVICE_PATH_TYPE_END: an end node with another subtype closes
// one instance of a multi-instance path, and more nodes follow.
constexpr uint8_t DEVICE_PATH_SUBTYPE_END_ENTIRE = 0xff;

struct EFI_INPUT_KEY {
  uint16_t ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to
  // WaitForEvent first.
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  EFI_EVENT WaitForKey;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  void *TestString;
  void *QueryMode;
  void *SetMode;
  void *SetAttribute;
  void *ClearScreen;
  void *SetCursorPosition;
  void *EnableCursor;
  void *Mode;
};

// The firmware fills this table by position, so each member's place matters more than its name.
// AllocatePages, for instance, sits at 24 + 2 * 8 = 40. Removing or reordering even an unused
// pointer would send every later call to the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *RaiseTPL;
  void *RestoreTPL;
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                              EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize carries the buffer size in and the map size out; EFI_BUFFER_TOO_SMALL reports
  // the size needed. Allocating that buffer can itself add descriptors, so leave slack. Later
  // allocations or frees can make MapKey stale.
  EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                             UINTN *DescriptorSize, uint32_t *DescriptorVersion);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS (*FreePool)(void *Buffer);
  EFI_STATUS (*CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, void *NotifyFunction,
                            void *NotifyContext, EFI_EVENT *Event);
  // TriggerTime counts 100 ns units, unlike Stall below, which takes microseconds: one second is
  // 10000000 here and 1000000 there.
  EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime);
  EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
  void *SignalEvent;
  EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
  void *CheckEvent;
  void *InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  void *Reserved;
  void *RegisterProtocolNotify;
  void *LocateHandle;
  // Advances *DevicePath to the part of the path left unmatched, so pass a copy of the pointer if
  // the start is still needed.
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                 EFI_HANDLE *Device);
  // The firmware keeps the pointer, not a copy of the data, so the table's memory must outlive the
  // call. A null Table removes the entry for that GUID.
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
  void *LoadImage;
  void *StartImage;
  void *Exit;
  void *UnloadImage;
  // MapKey must come from the current memory map. A stale key fails with EFI_INVALID_PARAMETER,
  // and the map has to be read again for a fresh key before retrying.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  void *GetNextMonotonicCount;
  EFI_STATUS (*Stall)(UINTN Microseconds);
  void *SetWatchdogTimer;
  void *ConnectController;
  EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                     EFI_HANDLE ChildHandle);
  void *OpenProtocol;
  void *CloseProtocol;
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  // The handle array comes from the firmware's pool and belongs to the caller, who releases it
  // with FreePool.
  EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                   void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  void *CalculateCrc32;
  void (*CopyMem)(void *Destination, const void *Source, UINTN Length);
  // Size comes before Value, the reverse of memset's order; both are integers, so swapped
  // arguments would compile silently.
  void (*SetMem)(void *Buffer, UINTN Size, uint8_t Value);
  void *CreateEventEx;
};

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  // Valid only once boot services have ended, and only one time. DescriptorSize must be the stride
  // of the entries in VirtualMap, as with GetMemoryMap.
  EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                     uint32_t DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
  void *ConvertPointer;
  // DataSize is the buffer's capacity in bytes going in and the variable's size coming out, also
  // when the result is EFI_BUFFER_TOO_SMALL.
  EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                            uint32_t *Attributes, UINTN *DataSize, void *Data);
  void *GetNextVariableName;
  EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                            uint32_t Attributes, UINTN DataSize, const void *Data);
  void *GetNextHighMonotonicCount;
  void *ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// The compiler adds 4 bytes after FirmwareRevision, putting ConsoleInHandle at 40 and BootServices
// at 96. Packing this struct would break those offsets.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // In bytes, not characters: 20 bytes of 16-bit text are 10 units. The text need not end in a
  // zero, so this size has to bound any read.
  uint32_t LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void *Unload;
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};

struct EFI_TIME {
  uint16_t Year;
  uint8_t Month, Day, Hour, Minute, Second, Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_FILE_INFO {
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  uint64_t Attribute;
  // Stands for a name of variable length that runs past the struct, so GetInfo needs a larger
  // buffer than sizeof(EFI_FILE_INFO).
  CHAR16 FileName[1];
};
// Offset of FileName: 3 * 8 + 3 * 16 + 8 = 80. sizeof would give 88, because the one-character
// array is padded to 8-byte alignment. A six-letter name with its terminator needs 80 + 14 = 94
// bytes.
constexpr size_t EFI_FILE_INFO_FIXED_SIZE = 80;

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_PROTOCOL {
  uint64_t Revision;
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                     uint64_t OpenMode, uint64_t Attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
  void *Delete;
  // BufferSize returns the bytes actually read. End of file is a success with 0 bytes, so a read
  // loop must stop on that as well as on errors.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
  void *Write;
  void *GetPosition;
  void *SetPosition;
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                        void *Buffer);
  void *SetInfo;
  void *Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  uint64_t Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

struct EFI_LOAD_FILE2_PROTOCOL {
  // Usually called twice: a null Buffer yields EFI_BUFFER_TOO_SMALL with the size in *BufferSize,
  // then a buffer of that size receives the data.
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                         BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};

enum EFI_GRAPHICS_PIXEL_FORMAT : int32_t {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // This mode has no directly writable frame buffer, so FrameBufferBase is of no use with it.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

// Meaningful only when PixelFormat is PixelBitMask; the other formats imply their own channel
// positions.
struct EFI_PIXEL_BITMASK {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride in pixels, which may exceed HorizontalResolution. A 1366-pixel row with 1376
  // here starts its next row 1376 * 4 = 5504 bytes on at 32 bits per pixel.
  uint32_t PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  uint32_t MaxMode;
  uint32_t Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // Info is allocated by the firmware for each query and is the caller's to free with FreePool,
  // unlike the Info reached through Mode, which the firmware owns.
  EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber, UINTN *SizeOfInfo,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
  EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber);
  void *Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Declared ahead because the access struct below takes pointers to it, while its own definition
// embeds that struct by value.
struct EFI_PCI_IO_PROTOCOL;
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  // Count is in units of Width, not bytes: EfiPciIoWidthUint16 with Count 2 moves 4 bytes.
  EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, uint32_t Offset,
                     UINTN Count, void *Buffer);
  EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, uint32_t Offset,
                      UINTN Count, void *Buffer);
};
// Never called, but both pointers must stay: Mem and Io occupy 16 bytes each, which puts Pci at
// offset 48.
struct EFI_PCI_IO_PROTOCOL_IO_ACCESS {
  void *Read;
  void *Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  EFI_PCI_IO_PROTOCOL_IO_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_IO_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                            UINTN *DeviceNumber, UINTN *FunctionNumber);
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  uint64_t RomSize;
  void *RomImage;
};

struct EFI_RNG_PROTOCOL {
  void *GetInfo;
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm, UINTN RNGValueLength,
                       uint8_t *RNGValue);
};

// EFI_TCG2_EVENT and EFI_CC_EVENT share one layout; the stub builds it byte by byte.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_TCG2_PROTOCOL {
  void *GetCapability;
  // EventLogLastEntry is the start of the last entry, not the end of the log. The log's size is
  // therefore that offset plus the last entry's own length, which has to be parsed.
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, uint32_t EventLogFormat,
                            EFI_PHYSICAL_ADDRESS *EventLogLocation,
                            EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
  EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, uint64_t Flags,
                                   EFI_PHYSICAL_ADDRESS DataToHash, uint64_t DataToHashLen,
                                   void *EfiTcgEvent);
  void *SubmitCommand;
  void *GetActivePcrBanks;
  void *SetActivePcrBanks;
  void *GetResultOfSetActivePcrBanks;
};

// Matches EFI_TCG2_PROTOCOL for the first three members only. The fourth is MapPcrToMrIndex here
// and SubmitCommand there, so the two types are not interchangeable.
struct EFI_CC_MEASUREMENT_PROTOCOL {
  void *GetCapability;
  EFI_STATUS (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t EventLogFormat,
                            EFI_PHYSICAL_ADDRESS *EventLogLocation,
                            EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
  EFI_STATUS (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t Flags,
                                   EFI_PHYSICAL_ADDRESS DataToHash, uint64_t DataToHashLen,
                                   void *EfiCcEvent);
  EFI_STATUS (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t PcrIndex,
                                uint32_t *MrIndex);
};

// Set adds the given bits and Clear removes them; neither replaces the whole set. Turning writable
// data into read-only code takes both: set EFI_MEMORY_RO and clear EFI_MEMORY_XP. Base and length
// must be page-aligned.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                    EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                    uint64_t *Attributes);
  EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                    EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                    uint64_t Attributes);
  EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                      EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                      uint64_t Attributes);
};

using EFI_SMBIOS_HANDLE = uint16_t;
using EFI_SMBIOS_TYPE = uint8_t;
// Passed to GetNext as the starting handle to ask for the first record; each call then overwrites
// the handle with the one found, ready for the next.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_TABLE_HEADER {
  uint8_t Type;
  // Covers the formatted part only, this header included. The record's strings begin Length bytes
  // from its start, so this is not the distance to the next record.
  uint8_t Length;
  uint16_t Handle;
};

struct EFI_SMBIOS_PROTOCOL {
  void *Add;
  void *UpdateString;
  void *Remove;
  EFI_STATUS (*GetNext)(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                        EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                        EFI_HANDLE *ProducerHandle);
  uint8_t MajorVersion;
  uint8_t MinorVersion;
};

struct EFI_RT_PROPERTIES_TABLE {
  uint16_t Version;
  uint16_t Length;
  uint32_t RuntimeServicesSupported;
};
// One bit of RuntimeServicesSupported, to be tested with a mask. Firmware may omit the table
// altogether, which means that all runtime services are supported.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

}  // namespace zimg
