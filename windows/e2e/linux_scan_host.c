/* The Linux twin of the Wine end-to-end scan: the same job through
 * libzeltold, on a connection to the simulated scanner daemon's Unix socket.
 *
 *   zelto_e2e_linux_scan sti|ioctl LINES OUTFILE
 *
 * The platform layer's environment (ZELTO_DEVICE_DIR, ZELTO_OS_VERSION,
 * ZELTO_REGISTRY, ZELTO_SYSTEM_DIR, TMPDIR) is the caller's. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "scan_job.h"
#include "zeltold.h"

/* Marks each byte value the first time it turns up, so a file holding 0, 0, 255 gives 2 and the
   highest possible result is 256. A file that cannot be opened gives 0, the same as an empty one. */
static int CountByteValues(const char* path) {
  unsigned char seen[256] = {0};
  unsigned char chunk[65536];
  size_t n, i;
  int count = 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    for (i = 0; i < n; ++i) seen[chunk[i]] = 1;
  fclose(f);
  for (i = 0; i < 256; ++i) count += seen[i];
  return count;
}

int main(int argc, char** argv) {
  const char* dir = getenv("ZELTO_DEVICE_DIR");
  struct sockaddr_un address;
  ScanApi api = {LD_LampOn, LD_DeviceInit, LD_SetScanParameter, LD_ReadScan, LD_StopScan, LD_GetScannerStatus};
  uint16_t type;
  const char* socketName;
  char why[160] = "";
  FILE* out;
  int fd, ok;
  uint32_t code = 0;
  long lines;
  if (argc != 4 || dir == NULL) {
    fprintf(stderr, "usage: ZELTO_DEVICE_DIR=DIR zelto_e2e_linux_scan sti|ioctl LINES OUTFILE\n");
    return 2;
  }
  if (strcmp(argv[1], "sti") == 0) {
    type = 1;
    socketName = "ZeltoSTI";
  } else if (strcmp(argv[1], "ioctl") == 0) {
    type = 2;
    socketName = "ZeltoIoctl";
  } else {
    fprintf(stderr, "linux scan: unknown method %s\n", argv[1]);
    return 2;
  }
  lines = strtol(argv[2], NULL, 10);
  /* Text that does not start with a number comes back from strtol as 0 and is refused here too.
     The upper bound works out as 3300 * 150 / 300 = 1650 lines. */
  if (lines < 1 || lines > kJobLines) {
    fprintf(stderr, "linux scan: LINES must be 1 to %d\n", kJobLines);
    return 2;
  }
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  /* snprintf returns the length it wanted without the terminator, so a result equal to the array
     size already means a cut path. */
  if (snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, socketName) >=
      (int)sizeof address.sun_path) {
    fprintf(stderr, "linux scan: device directory path too long\n");
    return 2;
  }
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("linux scan: connect");
    return 1;
  }
  /* The socket must be lent before the open, which works on the lent handle. */
  if (LD_SetIOHandle((void*)(intptr_t)fd, type) != 1 || LD_OpenScanner() != 1) {
    LD_GetScannerStatus(&code);
    fprintf(stderr, "linux scan: open failed with code %u\n", code);
    return 1;
  }
  out = fopen(argv[3], "wb");
  if (out == NULL) {
    perror("linux scan: output");
    return 1;
  }
  ok = RunJob(&api, (uint32_t)lines, out, why, sizeof why);
  /* Buffered bytes may reach the disk only in fclose, so a write error can first show here. The
     file must also be complete before CountByteValues reopens it by name. */
  if (fclose(out) != 0) ok = 0;
  if (LD_CloseScanner() != 1) ok = 0;
  LD_ClearIOHandle();
  close(fd);
  /* A successful RunJob leaves why empty, so an empty text means that one of the closing steps
     failed. */
  if (!ok) {
    fprintf(stderr, "linux scan: %s\n", why[0] ? why : "close failed");
    return 1;
  }
  /* A flat page is no scan of the chart. */
  if (lines == kJobLines && CountByteValues(argv[3]) < 64) {
    fprintf(stderr, "linux scan: the image holds fewer than 64 byte values\n");
    return 1;
  }
  printf("linux scan: %ld lines of %d bytes over %s\n", lines, kJobLineBytes, argv[1]);
  return 0;
}
