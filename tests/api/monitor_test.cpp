// The monitor counters and their data section.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <link.h>
#include <string>
#include <vector>

#include "api/monitor.h"
#include "zeltold.h"

namespace {

// The section header fields these tests need, with the name resolved to text. The address is the
// one in the file, before any load bias is added.
struct Section {
  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t flags = 0;
};

// The section headers of a 64-bit ELF file.
std::vector<Section> SectionsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Section> sections;
  // An unreadable or too short file gives an empty list, which the callers assert against.
  if (file.size() < sizeof(Elf64_Ehdr)) return sections;
  Elf64_Ehdr header;
  // Copied out instead of cast, since the character buffer makes no promise about alignment for
  // the ELF structures.
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return sections;
  }
  std::vector<Elf64_Shdr> headers(header.e_shnum);
  for (size_t i = 0; i < headers.size(); ++i) {
    // Steps by the entry size the file states, which need not equal the size of the structure.
    const size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof(Elf64_Shdr) > file.size()) return {};
    std::memcpy(&headers[i], file.data() + at, sizeof(Elf64_Shdr));
  }
  // This index selects the section that holds the names, so it must be in range before it is used.
  if (header.e_shstrndx >= headers.size()) return {};
  const Elf64_Shdr& names = headers[header.e_shstrndx];
  for (const Elf64_Shdr& h : headers) {
    if (names.sh_offset + h.sh_name >= file.size()) continue;
    sections.push_back({std::string(file.data() + names.sh_offset + h.sh_name), h.sh_addr, h.sh_size,
                        h.sh_flags});
  }
  return sections;
}

// The load bias of the main program (0 unless it is position independent).
uint64_t MainProgramBias() {
  uint64_t bias = 0;
  // The iteration stops at the first callback that returns non-zero, so later libraries cannot
  // overwrite the bias.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uint64_t*>(data) = info->dlpi_addr;
        return 1;  // the first entry is the main program
      },
      &bias);
  return bias;
}

// The total adds up all requests and the last value keeps only the newest: 5 and then 3 give 8 and
// 3. Both outputs start at 1 to show that zeros are really stored.
TEST(MonitorCounters, CopiedByTheExport) {
  uint32_t total = 1;
  uint32_t last = 1;
  GetMonitorVariable(&total, &last);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(last, 0u);

  zelto::CountReadRequest(5);
  zelto::CountReadRequest(3);
  EXPECT_EQ(GetMonitorVariable(&total, &last), 3);
  EXPECT_EQ(total, 8u);
  EXPECT_EQ(last, 3u);

  zelto::ResetMonitorTotal();
  zelto::CountReadRequest(0xFFFFFFFFu);
  // 0xFFFFFFFF + 2 is 0x100000001, of which the low 32 bits leave 1.
  zelto::CountReadRequest(2);  // 32-bit counter: wraps
  GetMonitorVariable(&total, &last);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(last, 2u);
}

TEST(MonitorCounters, LiveInTheirOwnWritableSection) {
  const std::vector<Section> sections = SectionsOf("/proc/self/exe");
  ASSERT_FALSE(sections.empty());
  // Section headers hold link-time addresses, so the bias is taken off the run-time address before
  // comparing.
  const auto address = reinterpret_cast<uint64_t>(&zelto::g_monitor) - MainProgramBias();
  bool found = false;
  for (const Section& s : sections) {
    if (s.name != "MONITOR_") continue;
    found = true;
    EXPECT_NE(s.flags & SHF_WRITE, 0u);
    EXPECT_NE(s.flags & SHF_ALLOC, 0u);
    EXPECT_GE(address, s.address);
    // The end is checked as well as the start, so the counters must lie wholly inside the section.
    EXPECT_LE(address + sizeof(zelto::MonitorCounters), s.address + s.size);
  }
  EXPECT_TRUE(found);
}

TEST(MonitorCounters, SharedLibraryCarriesTheSection) {
  const std::vector<Section> sections = SectionsOf(std::string(ZELTO_BINARY_DIR) + "/libzeltold.so");
  ASSERT_FALSE(sections.empty()) << "libzeltold.so not found in " << ZELTO_BINARY_DIR;
  bool found = false;
  for (const Section& s : sections) {
    if (s.name == "MONITOR_") {
      found = true;
      // An exact size match means the library's section holds the counters and nothing else.
      EXPECT_EQ(s.size, sizeof(zelto::MonitorCounters));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
