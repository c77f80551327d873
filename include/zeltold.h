/*
 * ZeltoLD: low-level driver library of the Gryphon USB flatbed scanners.
 *
 * A flat C interface. Every export returns a 32-bit 1 on success and 0 on
 * failure; the reason of a failure is read afterwards with
 * LD_GetScannerStatus. Outputs go through caller-supplied pointers.
 *
 * The ordinal of each export is given beside it; on Windows the module
 * definition file exports/ZeltoLD.def fixes them (20, 23, 24, 25 are unused).
 */
#ifndef ZELTOLD_H
#define ZELTOLD_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZELTO_CALL __stdcall
#if defined(ZELTO_BUILDING_LIBRARY)
#define ZELTO_API __declspec(dllexport)
#else
#define ZELTO_API __declspec(dllimport)
#endif
#else
#define ZELTO_CALL
#define ZELTO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Values of the last error code (LD_GetScannerStatus). */
enum {
  ZELTO_OK = 0,                  /* no error */
  ZELTO_ERR_NOT_OPEN = 1,        /* not open, open failed, or a transport failure */
  ZELTO_ERR_NO_MEMORY = 2,       /* memory could not be allocated */
  ZELTO_ERR_NOT_READY = 3,       /* the scan engine did not report ready in time */
  ZELTO_ERR_BAD_PARAMETERS = 4,  /* the scan parameters were rejected */
  ZELTO_ERR_READ_FAILED = 5,     /* reading image data from the device failed */
  ZELTO_ERR_NO_WHITE = 7,        /* front-end calibration measured a white level of 0 */
  ZELTO_ERR_NO_REFERENCE_X = 8,  /* reference mark not found, stored horizontal position unusable */
  ZELTO_ERR_NO_REFERENCE_Y = 9   /* reference mark not found, stored vertical position unusable */
};

/* ScanParameterBlock.ScanMode */
enum { ZELTO_MODE_COLOR = 1, ZELTO_MODE_GRAY = 2, ZELTO_MODE_LINEART = 3 };
/* ScanParameterBlock.ScanFunc option bits */
enum { ZELTO_FUNC_COMPRESSED = 0x01, ZELTO_FUNC_16BIT = 0x02, ZELTO_FUNC_ZOOM = 0x04 };

/* The caller's scan request: 872 bytes with fixed offsets, little-endian.
 * Positions are in 1/300 inch. */
typedef struct ScanParameterBlock {
  uint32_t PixelLeft;           /* 0 */
  uint32_t PixelTop;            /* 4 */
  uint32_t PixelWidth;          /* 8 */
  uint32_t PixelHeight;         /* 12 */
  uint32_t BytesPerLine;        /* 16: samples per output line */
  uint8_t ScanMode;             /* 20 */
  uint8_t ScanFunc;             /* 21 */
  uint16_t ScanResol;           /* 22 */
  uint8_t RedTable[256];        /* 24 */
  uint8_t GreenTable[256];      /* 280: also grey */
  uint8_t BlueTable[256];       /* 536 */
  uint64_t Reserved[8];         /* 792 */
  uint8_t GrayChnel;            /* 856 */
  uint8_t Padding1[3];          /* 857 */
  uint32_t RGB_order;           /* 860: 1 red first, 0 blue first */
  uint8_t ScanMethod;           /* 864: 1 the special full-width job */
  uint8_t Padding2[7];          /* 865 */
} ScanParameterBlock;

/* The ability record filled by LD_GetScannerAbility: 548 bytes. */
#pragma pack(push, 4)
typedef struct ScannerAbility {
  uint16_t field0;                 /* 0 */
  char productText[128];           /* 2 */
  char modelText[128];             /* 130 */
  char versionText[128];           /* 258 */
  char dateText[128];              /* 386 */
  uint8_t field514;                /* 514 */
  uint8_t field515;                /* 515: left alone */
  uint16_t opticalResolutionX;     /* 516 */
  uint16_t opticalResolutionY;     /* 518 */
  const uint16_t* resolutionList;  /* 520: zero-terminated */
  uint32_t maxWidth;               /* 528 */
  uint32_t field532;               /* 532 */
  uint32_t maxHeight;              /* 536 */
  uint32_t field540;               /* 540 */
  uint32_t field544;               /* 544 */
} ScannerAbility;
#pragma pack(pop)

#if defined(__cplusplus)
#define ZELTO_STATIC_ASSERT static_assert
#else
#define ZELTO_STATIC_ASSERT _Static_assert
#endif
ZELTO_STATIC_ASSERT(sizeof(ScanParameterBlock) == 872, "ScanParameterBlock is 872 bytes");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, BytesPerLine) == 16, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, ScanMode) == 20, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, ScanResol) == 22, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, RedTable) == 24, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, GreenTable) == 280, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, BlueTable) == 536, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, Reserved) == 792, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, GrayChnel) == 856, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, RGB_order) == 860, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScanParameterBlock, ScanMethod) == 864, "offset");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
ZELTO_STATIC_ASSERT(sizeof(ScannerAbility) == 548, "ScannerAbility is 548 bytes");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, modelText) == 130, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, versionText) == 258, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, dateText) == 386, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, field514) == 514, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, opticalResolutionX) == 516, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, resolutionList) == 520, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, maxWidth) == 528, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, maxHeight) == 536, "offset");
ZELTO_STATIC_ASSERT(offsetof(ScannerAbility, field544) == 544, "offset");
#endif

/* Exports, by ordinal. */
ZELTO_API int32_t ZELTO_CALL LD_OpenScanner(void);                                   /* 1 */
ZELTO_API int32_t ZELTO_CALL LD_CloseScanner(void);                                  /* 2 */
ZELTO_API int32_t ZELTO_CALL LD_GetScannerAbility(ScannerAbility* record);           /* 3 */
ZELTO_API int32_t ZELTO_CALL LD_ResetScanner(void* ignored);                         /* 4 */
ZELTO_API int32_t ZELTO_CALL LD_DeviceInit(void);                                    /* 5 */
ZELTO_API int32_t ZELTO_CALL LD_SetScanParameter(ScanParameterBlock* block);         /* 6 */
ZELTO_API int32_t ZELTO_CALL LD_ReadScan(void* buffer, uint32_t lineCount);          /* 7 */
ZELTO_API int32_t ZELTO_CALL LD_StopScan(void);                                      /* 8 */
ZELTO_API int32_t ZELTO_CALL LD_GetScannerStatus(uint32_t* code);                    /* 9 */
ZELTO_API int32_t ZELTO_CALL LD_GetLampStatus(uint32_t* status);                     /* 10 */
ZELTO_API int32_t ZELTO_CALL LD_LampOn(void);                                        /* 11 */
ZELTO_API int32_t ZELTO_CALL LD_LampOff(void);                                       /* 12 */
ZELTO_API int32_t ZELTO_CALL LD_DiagnosticTest(void);                                /* 13 */
ZELTO_API int32_t ZELTO_CALL LD_LCDPanelCtrl(uint8_t* number, uint32_t direction);   /* 14 */
ZELTO_API int32_t ZELTO_CALL LD_GetLCDUpDnBtnStatus(uint32_t* status);               /* 15 */
ZELTO_API int32_t ZELTO_CALL LD_GetNumBtnStatus(uint32_t* status);                   /* 16 */
ZELTO_API int32_t ZELTO_CALL LD_LEDControl(uint32_t led, uint32_t on);               /* 17 */
ZELTO_API int32_t ZELTO_CALL LD_EEPROMControl(uint8_t address, uint16_t* word,
                                              uint32_t direction);                   /* 18 */
ZELTO_API int32_t ZELTO_CALL LD_HWUpDnControl(uint32_t value);                       /* 19 */
ZELTO_API int32_t ZELTO_CALL GetControlPanelVariable(uint32_t variable, uint32_t* value); /* 21 */
ZELTO_API int32_t ZELTO_CALL SetControlPanelVariable(uint32_t variable, uint32_t value);  /* 22 */
ZELTO_API int32_t ZELTO_CALL GetButtonCount(uint32_t* count);                        /* 26 */
ZELTO_API int32_t ZELTO_CALL GetButtonState(uint32_t index, uint8_t* states);        /* 27 */
ZELTO_API int32_t ZELTO_CALL ResetButton(uint32_t index);                            /* 28 */
ZELTO_API int32_t ZELTO_CALL GetMonitorVariable(uint32_t* total, uint32_t* last);    /* 29 */
ZELTO_API int32_t ZELTO_CALL LD_SetIOHandle(void* handle, uint16_t type);            /* 30 */
ZELTO_API int32_t ZELTO_CALL WriteNVRAM(const uint8_t* data, uint32_t offset,
                                        uint32_t* count);                            /* 31 */
ZELTO_API int32_t ZELTO_CALL ReadNVRAM(uint8_t* data, uint32_t offset, uint32_t* count); /* 32 */
ZELTO_API int32_t ZELTO_CALL LD_ClearIOHandle(void);                                 /* 33 */

#ifdef __cplusplus
}
#endif

#endif /* ZELTOLD_H */
