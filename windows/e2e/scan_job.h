/* The scan both end-to-end hosts make, the Windows one through ZeltoLD.dll
 * under Wine and the Linux one through libzeltold: the same request and the
 * same calls, so that their image bytes can be compared byte for byte.
 *
 * The job: the whole letter page (8.5 x 11 inches) of the simulated
 * scanner's chart in colour at 150 per inch, red first, identity tables,
 * with the lamp lit and after the front-end calibration; read 64 lines a
 * call. */
#ifndef ZELTO_E2E_SCAN_JOB_H
#define ZELTO_E2E_SCAN_JOB_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeltold.h"

enum {
  kJobResolution = 150,
  kJobWidth300 = 2550,  /* 8.5 inches in 300-per-inch units */
  kJobHeight300 = 3300, /* 11 inches */
  kJobPixels = kJobWidth300 * kJobResolution / 300,
  kJobLineBytes = 3 * kJobPixels,
  kJobLines = kJobHeight300 * kJobResolution / 300,
  kJobLinesPerCall = 64
};

typedef struct ScanApi {
  int32_t(ZELTO_CALL* lampOn)(void);
  int32_t(ZELTO_CALL* deviceInit)(void);
  int32_t(ZELTO_CALL* setScanParameter)(ScanParameterBlock*);
  int32_t(ZELTO_CALL* readScan)(void*, uint32_t);
  int32_t(ZELTO_CALL* stopScan)(void);
  int32_t(ZELTO_CALL* status)(uint32_t*);
} ScanApi;

static inline void FillJob(ScanParameterBlock* b) {
  int i;
  memset(b, 0, sizeof *b);
  b->PixelWidth = kJobWidth300;
  b->PixelHeight = kJobHeight300;
  b->BytesPerLine = kJobLineBytes;
  b->ScanMode = ZELTO_MODE_COLOR;
  b->ScanResol = kJobResolution;
  for (i = 0; i < 256; ++i) {
    b->RedTable[i] = (uint8_t)i;
    b->GreenTable[i] = (uint8_t)i;
    b->BlueTable[i] = (uint8_t)i;
  }
  b->GrayChnel = 1;
  b->RGB_order = 1;
}

/* Runs the job on an open scanner and writes the first `lines` lines of the
 * image to `out`. Returns 1, or 0 with a reason in `why`. */
static inline int RunJob(const ScanApi* api, uint32_t lines, FILE* out, char* why, size_t whySize) {
  ScanParameterBlock block;
  unsigned char* buffer;
  uint32_t done, code = 0;
  if (api->lampOn() != 1) {
    api->status(&code);
    snprintf(why, whySize, "LD_LampOn failed with code %u", code);
    return 0;
  }
  if (api->deviceInit() != 1) {
    api->status(&code);
    snprintf(why, whySize, "LD_DeviceInit failed with code %u", code);
    return 0;
  }
  FillJob(&block);
  if (api->setScanParameter(&block) != 1) {
    api->status(&code);
    snprintf(why, whySize, "LD_SetScanParameter failed with code %u", code);
    return 0;
  }
  buffer = (unsigned char*)malloc((size_t)kJobLineBytes * kJobLinesPerCall);
  if (buffer == NULL) {
    snprintf(why, whySize, "no memory");
    api->stopScan();
    return 0;
  }
  for (done = 0; done < lines;) {
    uint32_t count = lines - done < kJobLinesPerCall ? lines - done : kJobLinesPerCall;
    if (api->readScan(buffer, count) != 1) {
      api->status(&code);
      snprintf(why, whySize, "LD_ReadScan failed at line %u with code %u", done, code);
      free(buffer);
      api->stopScan();
      return 0;
    }
    if (fwrite(buffer, kJobLineBytes, count, out) != count) {
      snprintf(why, whySize, "cannot write the image");
      free(buffer);
      api->stopScan();
      return 0;
    }
    done += count;
  }
  free(buffer);
  if (api->stopScan() != 1) {
    api->status(&code);
    snprintf(why, whySize, "LD_StopScan failed with code %u", code);
    return 0;
  }
  return 1;
}

#endif
