// The .reg-file registry: which keys and values are found, in what form, and
// that any file that does not parse only ever makes the key absent.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Feeds registry files to the lookup calls and checks what comes back. The fixture points
// ZELTO_REGISTRY at a file in its own directory; Query rewrites that file, opens a key, asks for
// one string, closes the key and reduces the result to an Outcome. The file has to be complete
// before the key is opened, because an open key answers from what was read at that moment. The key
// path here has no root, yet it matches only sections under the local machine root.
constexpr const char* kImageKey = "System\\CurrentControlSet\\Services\\Class\\Image";
// Ends with its own line break, so value lines can be appended directly.
constexpr const char* kSection = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class\\Image]\r\n";

// A section that exists without a usable string is a different result from a key that cannot be
// opened, and a file that does not parse must give the latter.
enum class Found { KeyAbsent, ValueAbsent, Value };

// The text is empty unless found is Value, so an empty string that was found differs from a
// missing one only in found.
struct Outcome {
  Found found;
  std::string text;
};

// Writes the little-endian byte order mark, then two bytes for each character, low byte first. The
// bytes C3 A9 become (3 << 6) | 0x29 = 0xE9, stored as E9 00. Longer UTF-8 sequences would come
// out wrong, so test text must stay within two-byte ones.
std::string Utf16File(const std::string& utf8) {
  std::string bytes = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    uint32_t code = static_cast<uint8_t>(utf8[i]);
    if (code >= 0xC0) {  // two-byte sequences are all the tests use
      code = ((code & 0x1F) << 6) | (static_cast<uint8_t>(utf8[++i]) & 0x3F);
    }
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>(code >> 8));
  }
  return bytes;
}

class Registry : public ::testing::Test {
 protected:
  // The size is passed on as given and must not exceed the 128 bytes of the local buffer. The
  // tests use at most 100, which leaves marked bytes behind the limit to reveal an overrun.
  Outcome Query(const std::string& file, const char* name, uint32_t size = 100, const char* key = kImageKey) {
    {
      // The inner block closes the stream, which puts the whole text on disk before the key is
      // opened.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << file;
    }
    platform::RegistryKey opened = platform::OpenRegistryKey(key);
    if (opened == 0) return {Found::KeyAbsent, ""};
    char buffer[128];
    std::memset(buffer, '#', sizeof buffer);
    bool got = platform::QueryRegistryString(opened, name, buffer, size);
    // Closed before the result is examined, so both return paths below leave no key open.
    platform::CloseRegistryKey(opened);
    if (!got) {
      // A failed query leaves the buffer untouched.
      for (char c : buffer) EXPECT_EQ(c, '#');
      return {Found::ValueAbsent, ""};
    }
    // The terminator lies inside `size`; nothing past it is written.
    std::size_t length = std::strlen(buffer);
    EXPECT_LT(length, size);
    for (std::size_t i = length + 1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#');
    return {Found::Value, std::string(buffer)};
  }

  TempDir dir_;
  // Built from dir_ and read by env_, so these three members must keep their order.
  std::string path_ = dir_.path() + "/zelto.reg";
  ScopedEnv env_{"ZELTO_REGISTRY", path_.c_str()};
};

TEST_F(Registry, TableOfFiles) {
  // The literal is split after \x7F because the E that follows is a hex digit and would be taken
  // into the escape.
  static constexpr char kGarbageBytes[] = "\x7F" "ELF\x02\x01\x01\0\0\0garbage\xFF\xFE";
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  const std::string kGarbage(kGarbageBytes, sizeof kGarbageBytes - 1);
  const std::string v4 = "REGEDIT4\r\n\r\n";
  const std::string v5 = "Windows Registry Editor Version 5.00\r\n\r\n";
  struct Case {
    const char* what;
    std::string file;
    // Null and the empty string both ask for the default value, the one written as @ in the file.
    const char* name;
    uint32_t size;
    Found found;
    std::string text;
  };
  // "Quality" needs 7 bytes plus a terminator, so size 8 finds it and size 7 reports the value
  // absent rather than cutting it short. Later lines win: a repeated section adds to the first, a
  // repeated name replaces its value, and a minus sign deletes a value or a key. A parse error
  // rejects the file as a whole, so an unclosed section hides even the good section after it. The
  // UTF-16 text is cut at 151 bytes, an odd number, which splits a character.
  const Case cases[] = {
      {"plain string", v4 + kSection + "\"ImageMode\"=\"Quality\"\r\n", "ImageMode", 100, Found::Value, "Quality"},
      {"version 5 header, LF line ends", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\System\\"
       "CurrentControlSet\\Services\\Class\\Image]\n\"ImageMode\"=\"Normal\"\n", "ImageMode", 100, Found::Value,
       "Normal"},
      {"key in other letter case",
       v4 + "[HKEY_LOCAL_MACHINE\\SYSTEM\\currentcontrolset\\Services\\CLASS\\image]\r\n\"ImageMode\"=\"Quality\"\r\n",
       "ImageMode", 100, Found::Value, "Quality"},
      {"value name in other letter case", v4 + kSection + "\"IMAGEMODE\"=\"Quality\"\r\n", "imageMode", 100,
       Found::Value, "Quality"},
      {"HKLM abbreviation", v5 + "[HKLM\\System\\CurrentControlSet\\Services\\Class\\Image]\r\n\"LogFile\"=\"YES\"\r\n",
       "LogFile", 100, Found::Value, "YES"},
      {"section without the value", v4 + kSection + "\"LogFile\"=\"YES\"\r\n", "ImageMode", 100, Found::ValueAbsent,
       ""},
      {"other key only", v4 + "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Class]\r\n\"ImageMode\"=\"Quality\"\r\n",
       "ImageMode", 100, Found::KeyAbsent, ""},
      {"same path under another root", v4 + "[HKEY_CURRENT_USER\\System\\CurrentControlSet\\Services\\Class\\Image]\r\n"
       "\"ImageMode\"=\"Quality\"\r\n", "ImageMode", 100, Found::KeyAbsent, ""},
      {"escapes", v4 + kSection + "\"LogFile\"=\"C:\\\\dump\\\\\\\"x\\\"\"\r\n", "LogFile", 100, Found::Value,
       "C:\\dump\\\"x\""},
      {"escaped quote in a value name", v4 + kSection + "\"Log\\\"File\"=\"1\"\r\n", "Log\"File", 100, Found::Value,
       "1"},
      {"default value", v4 + kSection + "@=\"fallback\"\r\n", "", 100, Found::Value, "fallback"},
      {"default value by null name", v4 + kSection + "@=\"fallback\"\r\n", nullptr, 100, Found::Value, "fallback"},
      {"dword is not a string", v4 + kSection + "\"ImageMode\"=dword:00000001\r\n", "ImageMode", 100,
       Found::ValueAbsent, ""},
      {"hex over continued lines, string after it",
       v5 + kSection + "\"Table\"=hex(2):41,00,42,00,\\\r\n  43,00,00,00\r\n\"ImageMode\"=\"Quality\"\r\n", "ImageMode",
       100, Found::Value, "Quality"},
      {"hex is not a string", v5 + kSection + "\"ImageMode\"=hex:51,75\r\n", "ImageMode", 100, Found::ValueAbsent, ""},
      {"exactly fits with its terminator", v4 + kSection + "\"ImageMode\"=\"Quality\"\r\n", "ImageMode", 8,
       Found::Value, "Quality"},
      {"one byte too long", v4 + kSection + "\"ImageMode\"=\"Quality\"\r\n", "ImageMode", 7, Found::ValueAbsent, ""},
      {"empty string", v4 + kSection + "\"ImageMode\"=\"\"\r\n", "ImageMode", 1, Found::Value, ""},
      {"comments and a later duplicate section",
       v4 + "; exported\r\n" + kSection + "\"ImageMode\"=\"Normal\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Other]\r\n\"X\"=\"1\"\r\n" +
           kSection + "\"imagemode\"=\"Quality\"\r\n", "ImageMode", 100, Found::Value, "Quality"},
      {"value deleted", v4 + kSection + "\"ImageMode\"=\"Quality\"\r\n\"ImageMode\"=-\r\n", "ImageMode", 100,
       Found::ValueAbsent, ""},
      {"key deleted", v4 + kSection + "\"ImageMode\"=\"Quality\"\r\n[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\"
       "Services\\Class\\Image]\r\n", "ImageMode", 100, Found::KeyAbsent, ""},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + v5 + kSection + "\"ImageMode\"=\"Qualit\xC3\xA9\"\r\n", "ImageMode", 100,
       Found::Value, "Qualit\xC3\xA9"},
      {"UTF-16 as reg export writes it", Utf16File(v5 + kSection + "\"ImageMode\"=\"Qualit\xC3\xA9\"\r\n"),
       "ImageMode", 100, Found::Value, "Qualit\xC3\xA9"},
      // Files that do not parse.
      {"no header", std::string(kSection) + "\"ImageMode\"=\"Quality\"\r\n", "ImageMode", 100, Found::KeyAbsent, ""},
      {"empty file", "", "ImageMode", 100, Found::KeyAbsent, ""},
      {"garbage", kGarbage, "ImageMode", 100, Found::KeyAbsent, ""},
      {"truncated inside a string", v4 + kSection + "\"ImageMode\"=\"Qual", "ImageMode", 100, Found::KeyAbsent, ""},
      {"truncated UTF-16", Utf16File(v5 + kSection + "\"ImageMode\"=\"Quality\"\r\n").substr(0, 151), "ImageMode",
       100, Found::KeyAbsent, ""},
      {"value line before any section", v4 + "\"ImageMode\"=\"Quality\"\r\n" + kSection, "ImageMode", 100,
       Found::KeyAbsent, ""},
      {"unclosed section", v4 + "[HKEY_LOCAL_MACHINE\\System\r\n" + kSection + "\"ImageMode\"=\"Quality\"\r\n",
       "ImageMode", 100, Found::KeyAbsent, ""},
      {"huge line", v4 + kSection + "\"ImageMode\"=\"" + std::string(200000, 'Q') + "\"\r\n", "ImageMode", 100,
       Found::KeyAbsent, ""},
      {"endless continuation", v4 + kSection + "\"T\"=hex:" + [] {
         // Each line has only 27 bytes, but the joined value reaches about 1.35 million before its
         // proper end. The syntax is the same as in the short continued case above, so it is the
         // length that gets this file refused.
         std::string lines;
         for (int i = 0; i < 50000; ++i) lines += "00,00,00,00,00,00,00,00,\\\r\n";
         return lines;
       }() + "00\r\n", "ImageMode", 100, Found::KeyAbsent, ""},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share the same two checks.
    SCOPED_TRACE(c.what);
    Outcome outcome = Query(c.file, c.name, c.size);
    EXPECT_EQ(outcome.found, c.found);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST_F(Registry, MissingFileMeansNoKey) {
  // Takes the place of the fixture's setting with a path where no file was created.
  ScopedEnv env("ZELTO_REGISTRY", (dir_.path() + "/absent.reg").c_str());
  EXPECT_EQ(platform::OpenRegistryKey(kImageKey), 0u);
  EXPECT_EQ(platform::OpenRegistryKey(nullptr), 0u);
}

TEST_F(Registry, KeyKeepsWhatItReadAtOpen) {
  // Called only to write the file; its result is not needed, and the file stays in place for the
  // open below.
  Query(std::string("REGEDIT4\r\n") + kSection + "\"ImageMode\"=\"Quality\"\r\n", "ImageMode");
  platform::RegistryKey key = platform::OpenRegistryKey(kImageKey);
  ASSERT_NE(key, 0u);
  { std::ofstream(path_, std::ios::trunc) << "garbage"; }
  char buffer[16] = {};
  // The file now holds garbage, which would make a new open fail, but the key that is already open
  // still answers.
  EXPECT_TRUE(platform::QueryRegistryString(key, "ImageMode", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Quality");
  platform::CloseRegistryKey(key);
  EXPECT_FALSE(platform::QueryRegistryString(key, "ImageMode", buffer, sizeof buffer));
  // The error shows that the closed key itself was rejected, not merely that the value was
  // missing.
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  platform::CloseRegistryKey(key);  // a second close is harmless
}

}  // namespace
