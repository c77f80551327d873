/*
 * Builds the controller's correction image in memory and sends it in one transfer.
 * LoadGammaAndShading allocates three curve buffers and an image buffer, has FetchGammaCurves fill
 * the curves, composes them with the shading tables and sends the result. The calibration's
 * shading tables must be settled before the call, because the image is built from them.
 */
#include "calibration/gamma_shading.h"

#include <cstring>

#include "chip/register_helpers.h"
#include "chip/registers.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace zelto {

namespace {

constexpr uint32_t kTransferBufferBytes = 1u << 20;

// The controller memory of the correction image (variant 1 selects it).
constexpr uint8_t kCorrectionMemory33 = 255;
constexpr uint8_t kCorrectionMemory34 = 31;
constexpr uint8_t kCorrectionMemory35 = 0;

}  // namespace

void FetchGammaCurves(uint16_t* red, uint16_t* green, uint16_t* blue) {
  // Only a library at the full path in the system directory is ever loaded;
  // without the directory, or when the path does not fit, the built-in
  // curves serve.
  char path[kSystemPathBuffer];
  const uint32_t length = platform::GetSystemDirectoryPath(path, kSystemPathBuffer);
  const std::size_t nameLength = std::strlen(kGammaLibraryName);
  bool fetched = false;
  // A length of 0, or one that reaches the buffer size, counts as no directory. The name brings
  // its own backslash and takes 14 bytes with its terminator, so the longest directory path
  // accepted is 246 characters.
  if (length != 0 && length < kSystemPathBuffer && length + nameLength + 1 <= kSystemPathBuffer) {
    std::memcpy(path + length, kGammaLibraryName, nameLength + 1);
    const platform::Module module = platform::LoadModule(path);
    if (module != 0) {
      void* entry = platform::FindEntryPoint(module, kGammaEntryName);
      if (entry != nullptr) {
        const auto getGammaData = reinterpret_cast<GetGammaDataFunction>(entry);
        getGammaData(1, red);
        getGammaData(2, green);
        getGammaData(3, blue);
        fetched = true;
      }
      // The entry point is valid only while the module is loaded, so the release follows the last
      // call; the curves are by then in the caller's buffers.
      platform::FreeModule(module);
    }
  }
  if (!fetched) {
    std::memcpy(red, kBuiltInRedGreenCurve.data(), kGammaCurveBytes);
    std::memcpy(green, kBuiltInRedGreenCurve.data(), kGammaCurveBytes);
    std::memcpy(blue, kBuiltInBlueCurve.data(), kGammaCurveBytes);
  }
}

uint32_t LoadGammaAndShading(Calibration& calibration) {
  Chip& chip = calibration.chip;
  void* blocks[4] = {platform::AllocatePages(kGammaCurveBytes), nullptr, nullptr, nullptr};
  // Each block is requested only when the one before it succeeded, so a non-null blocks[3] proves
  // that all four exist.
  if (blocks[0] != nullptr) blocks[1] = platform::AllocatePages(kGammaCurveBytes);
  if (blocks[1] != nullptr) blocks[2] = platform::AllocatePages(kGammaCurveBytes);
  if (blocks[2] != nullptr) blocks[3] = platform::AllocatePages(kTransferBufferBytes);
  if (blocks[3] == nullptr) {
    for (void* block : blocks) {
      if (block != nullptr) platform::FreePages(block);
    }
    return 0;
  }
  uint16_t* curves[3] = {static_cast<uint16_t*>(blocks[0]), static_cast<uint16_t*>(blocks[1]),
                         static_cast<uint16_t*>(blocks[2])};
  uint8_t* image = static_cast<uint8_t*>(blocks[3]);

  FetchGammaCurves(curves[0], curves[1], curves[2]);
  // Composing can also change the shading tables, so it comes after the allocation check.
  ComposeCorrectionImage(curves, &calibration.shading, image);

  if (chip.controllerVariant == 1) {
    WriteRegister(chip.transport, reg::kMemorySelect1, kCorrectionMemory33);
    WriteRegister(chip.transport, reg::kMemorySelect2, kCorrectionMemory34);
    WriteRegister(chip.transport, reg::kMemorySelect3, kCorrectionMemory35);
  }
  TransferBlock(chip, image, kCorrectionImageBytes, 0, HostToDevice, MemoryTransfer);

  for (void* block : blocks) platform::FreePages(block);
  return 1;
}

}  // namespace zelto
