// A scan request from the caller's parameter block, and the reading of its
// lines: the work of LD_SetScanParameter and LD_ReadScan.
#pragma once

#include <cstdint>

#include "scan/scan_state.h"
#include "zeltold.h"

namespace zelto {

// Checks the block (its option flags leave the mode word first), stops a
// scan that still holds its buffers, fills the job and the reading values,
// starts the scan and allocates the reading buffers. Returns 0 when the scan
// runs (it is marked running unless a transport failure is pending), or the
// last error code for the failure.
uint32_t ApplyScanRequest(ScanSession& session, ScanParameterBlock* block);

// Delivers `lineCount` lines of the running scan into `buffer`. Returns 0, or
// ZELTO_ERR_READ_FAILED when no scan runs or a read failed.
uint32_t ReadScanLines(ScanSession& session, void* buffer, uint32_t lineCount);

}  // namespace zelto
