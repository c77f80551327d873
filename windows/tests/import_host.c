/* Linked against the import library libZeltoLD.dll.a: the loader resolves
 * these exports by name when the program starts. */
#include <stdint.h>

#include "check.h"
#include "zeltold.h"

int main(void) {
  uint32_t code = 99;
  check(LD_GetScannerStatus(&code) == 1 && code == 0, "imported LD_GetScannerStatus: 1, code 0");
  check(LD_CloseScanner() == 0, "imported LD_CloseScanner with nothing open: 0");
  check(LD_GetScannerStatus(&code) == 1 && code == 1, "then the code is 1");
  return check_summary();
}
