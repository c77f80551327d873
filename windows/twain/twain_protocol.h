/* The TWAIN declarations the data source and its test application use,
 * written from the public TWAIN 2.4 protocol: only the constants and records
 * used here. Records are packed on 2 bytes, as on every Windows TWAIN
 * component; on 64-bit Windows TW_INT32/TW_UINT32 are 4 bytes and handles 8. */
#ifndef ZELTO_TWAIN_PROTOCOL_H
#define ZELTO_TWAIN_PROTOCOL_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the binary layouts and numeric codes exchanged between a TWAIN application, the source
   manager and a data source. Each operation is a triplet of data group, data argument type and
   message, passed through an entry-point function with a pointer to the record that the triplet
   selects. Capability values travel separately, in a container behind a handle, where an item type
   tells the reader how to interpret the raw bytes. Outcomes come back as a return code, with a
   condition code in a status record giving the detail. Field order, widths and packing are a
   contract between separately built binaries. */
typedef char TW_STR32[34];
typedef char TW_STR255[256];
typedef signed char TW_INT8;
typedef short TW_INT16;
typedef int TW_INT32;
typedef unsigned char TW_UINT8;
typedef unsigned short TW_UINT16;
typedef unsigned int TW_UINT32;
/* Two bytes wide, unlike the four-byte Win32 BOOL, so the two cannot be swapped inside a record. */
typedef unsigned short TW_BOOL;
typedef HANDLE TW_HANDLE;
typedef void* TW_MEMREF;

#pragma pack(push, 2)

/* The value is Whole + Frac / 65536, with Frac always added. 8.5 is Whole 8, Frac 32768; -1.25 is
   Whole -2, Frac 49152. */
typedef struct {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32;

typedef struct {
  TW_FIX32 Left, Top, Right, Bottom;
} TW_FRAME;

typedef struct {
  TW_UINT16 MajorNum, MinorNum, Language, Country;
  TW_STR32 Info;
} TW_VERSION;

typedef struct {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor, ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer, ProductFamily, ProductName;
} TW_IDENTITY;

typedef struct {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  /* Refers to a container whose record type is chosen by ConType, so check ConType before casting
     the locked memory. */
  TW_HANDLE hContainer;
} TW_CAPABILITY;

typedef struct {
  TW_UINT16 ItemType;
  /* Sits at offset 2 because of the packing. Narrower types and TW_FIX32 share these four bytes as
     raw bits: 300.5 is stored as 0x8000012C, not as a converted integer. */
  TW_UINT32 Item;
} TW_ONEVALUE;

/* A TW_ONEVALUE whose item is a frame (16 bytes). */
typedef struct {
  TW_UINT16 ItemType;
  TW_FRAME Item;
} TW_ONEVALUE_FRAME;

typedef struct {
  TW_UINT16 ItemType;
  /* Both indexes are zero-based positions in ItemList, not item values. */
  TW_UINT32 NumItems, CurrentIndex, DefaultIndex;
  /* The first byte of a variable-length list starting at offset 14. Three TW_UINT16 items need 14
     + 3 * 2 = 20 bytes; sizeof gives 16 because of tail padding, so size allocations from the
     field's offset. */
  TW_UINT8 ItemList[1];
} TW_ENUMERATION;

typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  /* Same variable-length scheme as the enumeration, but the list starts at offset 6 as there are
     no index fields. */
  TW_UINT8 ItemList[1];
} TW_ARRAY;

typedef struct {
  TW_UINT16 ItemType;
  /* All five fields are read according to ItemType; for TWTY_FIX32 they hold TW_FIX32 bit
     patterns, so integer arithmetic on them gives wrong results. */
  TW_UINT32 MinValue, MaxValue, StepSize, DefaultValue, CurrentValue;
} TW_RANGE;

typedef struct {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
} TW_EVENT;

typedef struct {
  TW_FIX32 XResolution, YResolution;
  TW_INT32 ImageWidth, ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
} TW_IMAGEINFO;

typedef struct {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber, PageNumber, FrameNumber;
} TW_IMAGELAYOUT;

typedef struct {
  TW_UINT32 Flags, Length;
  TW_MEMREF TheMem;
} TW_MEMORY;

typedef struct {
  TW_UINT16 Compression;
  /* BytesPerRow is the stride and may exceed the pixel data in a row, so step between rows by it
     rather than by a width computed from Columns. */
  TW_UINT32 BytesPerRow, Columns, Rows, XOffset, YOffset, BytesWritten;
  TW_MEMORY Memory;
} TW_IMAGEMEMXFER;

typedef struct {
  /* Unsigned, so 0xFFFF, the protocol's value for an unknown number of remaining images, reads as
     65535 and not -1. */
  TW_UINT16 Count;
  TW_UINT32 EOJ;
} TW_PENDINGXFERS;

typedef struct {
  TW_UINT32 MinBufSize, MaxBufSize, Preferred;
} TW_SETUPMEMXFER;

typedef struct {
  TW_STR255 FileName;
  TW_UINT16 Format;
  TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

typedef struct {
  TW_UINT16 ConditionCode, Reserved;
} TW_STATUS;

typedef struct {
  TW_STATUS Status;
  TW_UINT32 Size;
  TW_HANDLE UTF8string;
} TW_STATUSUTF8;

typedef struct {
  TW_BOOL ShowUI, ModalUI;
  TW_HANDLE hParent;
} TW_USERINTERFACE;

typedef struct {
  TW_MEMREF CallBackProc;
  /* Stays four bytes on 64-bit Windows, too small to carry a pointer there. */
  TW_UINT32 RefCon;
  TW_INT16 Message;
} TW_CALLBACK;

typedef TW_UINT16(WINAPI* DSMENTRYPROC)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16,
                                        TW_UINT16, TW_MEMREF);
/* Has one identity fewer than DSMENTRYPROC: the source receives only the caller's identity, since
   it is itself the destination. */
typedef TW_UINT16(WINAPI* DSENTRYPROC)(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);
typedef TW_HANDLE(WINAPI* DSM_MEMALLOCATE)(TW_UINT32);
typedef void(WINAPI* DSM_MEMFREE)(TW_HANDLE);
typedef TW_MEMREF(WINAPI* DSM_MEMLOCK)(TW_HANDLE);
typedef void(WINAPI* DSM_MEMUNLOCK)(TW_HANDLE);

/* Memory functions supplied by the source manager. A handle must be locked to obtain a pointer,
   unlocked after use, and released by the matching free function. */
typedef struct {
  TW_UINT32 Size;
  DSMENTRYPROC DSM_Entry;
  DSM_MEMALLOCATE DSM_MemAllocate;
  DSM_MEMFREE DSM_MemFree;
  DSM_MEMLOCK DSM_MemLock;
  DSM_MEMUNLOCK DSM_MemUnlock;
} TW_ENTRYPOINT;

#pragma pack(pop)

/* Protocol version and supported groups. */
#define TWON_PROTOCOLMAJOR 2
#define TWON_PROTOCOLMINOR 4
#define DG_CONTROL 0x0001
#define DG_IMAGE 0x0002
/* The DF_ flags share the SupportedGroups field with the DG_ bits. A version 2 source handling
   both groups combines them as 0x40000003. */
#define DF_DSM2 0x10000000
#define DF_APP2 0x20000000
#define DF_DS2 0x40000000
#define TWLG_USA 13
#define TWCY_USA 1

/* Containers and item types. */
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
/* As a ConType in a request, leaves the choice of container to the source. */
#define TWON_DONTCARE16 0xFFFF
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008

/* Data argument types. */
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_CALLBACK 0x0010
#define DAT_STATUSUTF8 0x0011
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_ENTRYPOINT 0x0403

/* Messages. */
#define MSG_NULL 0x0000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
#define MSG_RESETALL 0x0a01
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702
#define MSG_REGISTER_CALLBACK 0x0902

/* Return and condition codes. */
#define TWRC_SUCCESS 0
/* Return and condition codes are separate number spaces: 5 is TWRC_NOTDSEVENT in one and
   TWCC_OPERATIONERROR in the other. */
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_FILEWRITEERROR 22
#define TWCC_CHECKDEVICEONLINE 23

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_FEEDERLOADED 0x1003
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_INDICATORS 0x100b
#define CAP_UICONTROLLABLE 0x100e
#define CAP_DEVICEONLINE 0x100f
#define ICAP_IMAGEFILEFORMAT 0x110c
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_FRAMES 0x1114
#define ICAP_XNATIVERESOLUTION 0x1116
#define ICAP_YNATIVERESOLUTION 0x1117
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_BITORDER 0x111c
#define ICAP_PIXELFLAVOR 0x111f
#define ICAP_PLANARCHUNKY 0x1120
#define ICAP_SUPPORTEDSIZES 0x1122
#define ICAP_BITDEPTH 0x112b

/* Capability values. */
#define TWCP_NONE 0
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
#define TWUN_PICAS 2
#define TWUN_POINTS 3
#define TWUN_TWIPS 4
#define TWUN_PIXELS 5
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWFF_TIFF 0
#define TWFF_BMP 2
#define TWSS_NONE 0
#define TWSS_A4 1
#define TWSS_USLETTER 3
#define TWSS_A5 5
#define TWSS_USLEGAL 4
#define TWBO_LSBFIRST 0
#define TWBO_MSBFIRST 1
#define TWPC_CHUNKY 0
#define TWPF_CHOCOLATE 0
/* One ownership flag is combined with either TWMF_POINTER or TWMF_HANDLE; an application-owned
   plain pointer is 0x0009. */
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010

/* Query-support bits. */
#define TWQC_GET 0x0001
#define TWQC_SET 0x0002
#define TWQC_GETDEFAULT 0x0004
#define TWQC_GETCURRENT 0x0008
#define TWQC_RESET 0x0010

#ifdef __cplusplus
}
#endif

#endif
