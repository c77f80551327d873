// A read-only registry under HKEY_LOCAL_MACHINE, kept in a file in the
// Windows .reg export format at $ZELTO_REGISTRY (/etc/zelto/zelto.reg when
// unset). Keys and value names match without regard to letter case, as
// Windows matches them. The file is read when a key is opened; a file that
// does not parse as a whole counts as holding no keys at all, so bad input
// can only ever make a value absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

// Answers string queries from a .reg file by taking a private copy of one key's values when the
// key is opened. Opening reads the file within a size limit, converts it to UTF-8, and parses it
// from top to bottom, applying later entries and deletions over earlier ones. The resulting
// OpenKey goes into a table of live keys, and its address becomes the handle. Queries and closing
// check that table under g_keysLock before they touch the object, so a handle must be opened first
// and stops working once closed. Later edits to the file do not reach a key that is already open.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kMaxLineBytes = 64u << 10;
constexpr std::size_t kMaxLogicalLineBytes = 1u << 20;  // a value spread over continued lines
constexpr const char* kDefaultRegistryPath = "/etc/zelto/zelto.reg";

struct RegistryValue {
  std::string name;
  // False for dword and hex values. Their syntax is checked but their content is not kept, so data
  // stays empty and a query can only report the wrong type.
  bool isString;
  std::string data;
};

struct OpenKey {
  std::vector<RegistryValue> values;
};

std::mutex g_keysLock;
// Never deleted, so keys can still be closed during static destruction. Callers hold g_keysLock.
std::unordered_set<OpenKey*>& LiveKeys() {
  static auto* keys = new std::unordered_set<OpenKey*>();
  return *keys;
}

// Folds only ASCII letters, whatever the locale; the bytes of other UTF-8 characters must match
// exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Also drops '\r', so files with CRLF line ends parse like those with LF alone.
std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Reads the whole file, or nothing when it is missing, unreadable or too big.
std::optional<std::string> ReadFile(const char* path) {
  // O_NONBLOCK matters when the path names a FIFO: a plain open would wait for a writer, whereas
  // this returns and the regular-file test below turns it away.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // The limit is tested again on the bytes actually read, because the file may grow after fstat.
    if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

// The lead byte carries the top bits and the sequence length, and each following byte carries six
// bits. For example 0xE9 becomes C3 A9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The file as UTF-8 text: UTF-8 with or without its byte-order mark, or
// UTF-16LE with its mark (what `reg export` writes).
std::optional<std::string> DecodeText(const std::string& bytes) {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  std::string text;
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    // An even size guarantees that byte i + 1 exists for each unit in the loop.
    if (bytes.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      uint32_t unit = byte(i) | static_cast<uint32_t>(byte(i + 1)) << 8;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 3 >= bytes.size()) return std::nullopt;
        uint32_t low = byte(i + 2) | static_cast<uint32_t>(byte(i + 3)) << 8;
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 then skips the low half.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // A low surrogate with no high one before it makes the whole file invalid.
        return std::nullopt;
      }
      // A NUL is refused here as in the UTF-8 branch below, so the decoded text never contains
      // one.
      if (unit == 0) return std::nullopt;
      AppendUtf8(text, unit);
    }
    return text;
  }
  std::size_t start = 0;
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) start = 3;
  text.assign(bytes, start, std::string::npos);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Reads a quoted string at the start of `text` (which starts with '"'),
// undoing the export's escapes; leaves `text` after the closing quote.
bool ParseQuoted(std::string_view& text, std::string* out) {
  // Starts at index 1 to skip the opening quote. On failure `text` is left unmoved, though `out`
  // may hold part of the string.
  out->clear();
  std::size_t i = 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    // Taking the escaped character together with its backslash keeps \" from ending the string.
    // The text "C:\\a" with its doubled backslash yields C:\a.
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      switch (next) {
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case '0': out->push_back('\0'); break;
        default:  // not an escape the export writes: keep it as it stands
          out->push_back('\\');
          out->push_back(next);
      }
      continue;
    }
    out->push_back(c);
  }
  if (i >= text.size()) return false;  // no closing quote
  text.remove_prefix(i + 1);
  return true;
}

// Checks the characters only, not how they are grouped; an empty list passes.
bool IsHexList(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ',' ||
              c == ' ' || c == '\t';
    if (!ok) return false;
  }
  return true;
}

// Parses `"Name"=value` or `@=value`. `deleted` is set for `"Name"=-`.
bool ParseValueLine(std::string_view line, RegistryValue* value, bool* deleted) {
  *deleted = false;
  // Needs a line that is not empty. '@' marks the key's default value, which is stored under an
  // empty name.
  if (line.front() == '@') {
    value->name.clear();
    line.remove_prefix(1);
  } else if (!ParseQuoted(line, &value->name)) {
    return false;
  }
  line = TrimLeft(line);
  if (line.empty() || line.front() != '=') return false;
  line = TrimLeft(line.substr(1));
  if (line.empty()) return false;
  if (line.front() == '"') {
    if (!ParseQuoted(line, &value->data)) return false;
    value->isString = true;
    // Only blanks may follow the closing quote; anything else makes the line, and so the file,
    // invalid.
    return TrimRight(line).empty();
  }
  value->isString = false;
  value->data.clear();
  if (line == "-") {
    *deleted = true;
    return true;
  }
  if (line.size() >= 6 && EqualNoCase(line.substr(0, 6), "dword:")) {
    std::string_view digits = line.substr(6);
    // Eight hex digits fill 32 bits, so a longer number cannot be a dword.
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  }
  if (line.size() >= 3 && EqualNoCase(line.substr(0, 3), "hex")) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // For "hex(2):41,00" the colon is at 6, so this takes the three characters "(2)"; for plain
    // "hex:" it is empty. The size test below rules out "()".
    std::string_view kind = line.substr(3, colon - 3);  // "" or "(N)"
    if (!kind.empty() && (kind.front() != '(' || kind.back() != ')' || kind.size() < 3 ||
                          !IsHexList(kind.substr(1, kind.size() - 2)))) {
      return false;
    }
    return IsHexList(line.substr(colon + 1));
  }
  return false;
}

// True when a section's key path names HKEY_LOCAL_MACHINE\`subKey`.
bool SectionIsKey(std::string_view path, std::string_view subKey) {
  // With no backslash, find gives npos and the root is the whole path, leaving an empty rest that
  // matches only an empty `subKey`.
  std::size_t separator = path.find('\\');
  std::string_view root = path.substr(0, separator);
  if (!EqualNoCase(root, "HKEY_LOCAL_MACHINE") && !EqualNoCase(root, "HKLM")) return false;
  std::string_view rest = separator == std::string_view::npos ? std::string_view() : path.substr(separator + 1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  // Whole paths are compared, so a subkey's section never counts as its parent.
  return EqualNoCase(rest, subKey);
}

// Collects the values of `subKey` from the whole file. Returns false when
// the file does not parse; `found` tells whether the key is present.
bool ParseRegistry(const std::string& text, std::string_view subKey, bool* found,
                   std::vector<RegistryValue>* values) {
  *found = false;
  values->clear();
  bool headerSeen = false;
  bool inSection = false;
  bool inOurKey = false;
  std::size_t position = 0;
  std::string logical;
  while (position < text.size()) {
    // One logical line: physical lines joined while they end in a backslash.
    logical.clear();
    bool more = true;
    // When the last line has no newline, `position` ends one past the text size, which stops both
    // loops.
    while (more && position <= text.size()) {
      std::size_t end = text.find('\n', position);
      if (end == std::string::npos) end = text.size();
      if (end - position > kMaxLineBytes) return false;
      std::string_view physical = TrimRight(std::string_view(text).substr(position, end - position));
      position = end + 1;
      // Drops the indent of a continuation line, so "hex:01,\" followed by "  02" joins to
      // "hex:01,02".
      if (!logical.empty()) physical = TrimLeft(physical);
      // A backslash at the end of the last line has nothing to join, so it stays as text and is
      // judged with the rest of the line.
      more = !physical.empty() && physical.back() == '\\' && position < text.size();
      if (more) physical.remove_suffix(1);
      logical.append(physical);
      if (logical.size() > kMaxLogicalLineBytes) return false;
    }
    std::string_view line = TrimLeft(TrimRight(logical));
    if (line.empty()) continue;
    if (!headerSeen) {
      // The first line that is not blank must be one of the two export headers, so even a comment
      // before it rejects the file.
      if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") return false;
      headerSeen = true;
      continue;
    }
    if (line.front() == ';') continue;
    if (line.front() == '[') {
      // At least three characters means the path between the brackets is not empty, which
      // path.front() below relies on.
      if (line.back() != ']' || line.size() < 3) return false;
      std::string_view path = line.substr(1, line.size() - 2);
      inSection = true;
      if (path.front() == '-') {
        // Deletes the key (and its subkeys, which are other keys to us).
        if (SectionIsKey(path.substr(1), subKey)) {
          *found = false;
          values->clear();
        }
        // Values listed under a deletion section belong to no key, but they are still checked for
        // syntax.
        inOurKey = false;
      } else {
        // The same key may have several sections; their values add up, because nothing is cleared
        // here.
        inOurKey = SectionIsKey(path, subKey);
        if (inOurKey) *found = true;
      }
      continue;
    }
    if (line.front() == '"' || line.front() == '@') {
      if (!inSection) return false;
      RegistryValue value;
      bool deleted = false;
      // Runs before the test for our key, so a malformed value under an unrelated key also rejects
      // the file.
      if (!ParseValueLine(line, &value, &deleted)) return false;
      if (!inOurKey) continue;
      // Removes an earlier value of the same name, so each name occurs at most once and the last
      // entry wins. For a deletion nothing is put back.
      for (auto it = values->begin(); it != values->end(); ++it) {
        if (EqualNoCase(it->name, value.name)) {
          values->erase(it);
          break;
        }
      }
      if (!deleted) values->push_back(std::move(value));
      continue;
    }
    return false;
  }
  // A file with no header, such as an empty or blank one, does not parse.
  return headerSeen;
}

}  // namespace

RegistryKey OpenRegistryKey(const char* subKey) {
  if (subKey == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string_view wanted(subKey);
  while (!wanted.empty() && wanted.front() == '\\') wanted.remove_prefix(1);
  while (!wanted.empty() && wanted.back() == '\\') wanted.remove_suffix(1);

  const std::string path = posix::RegistryFile(kDefaultRegistryPath);
  std::optional<std::string> bytes = ReadFile(path.c_str());
  std::optional<std::string> text = bytes ? DecodeText(*bytes) : std::nullopt;
  bool found = false;
  auto* key = new (std::nothrow) OpenKey();
  if (key == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  if (!text || !ParseRegistry(*text, wanted, &found, &key->values) || !found) {
    delete key;
    SetLastError(kErrorFileNotFound);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_keysLock);
  LiveKeys().insert(key);
  return reinterpret_cast<RegistryKey>(key);
}

bool QueryRegistryString(RegistryKey key, const char* name, char* buffer, uint32_t size) {
  auto* open = reinterpret_cast<OpenKey*>(key);
  // Held until the copy is done, so another thread cannot close and delete the key while its
  // values are being read.
  std::lock_guard<std::mutex> guard(g_keysLock);
  // Looks up the address without following it, so a closed or invented handle is reported rather
  // than dereferenced.
  if (LiveKeys().count(open) == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // A null or empty name asks for the default value, the one written with '@'.
  std::string_view wanted = name != nullptr ? std::string_view(name) : std::string_view();
  for (const RegistryValue& value : open->values) {
    if (!EqualNoCase(value.name, wanted)) continue;
    if (!value.isString) {
      SetLastError(kErrorInvalidData);
      return false;
    }
    // The terminator needs a byte of its own: a value of 4 bytes needs a size of at least 5. On
    // failure nothing is written and the needed size is not reported.
    if (buffer == nullptr || value.data.size() >= size) {
      SetLastError(buffer == nullptr ? kErrorInvalidParameter : kErrorMoreData);
      return false;
    }
    std::memcpy(buffer, value.data.data(), value.data.size());
    buffer[value.data.size()] = '\0';
    return true;
  }
  SetLastError(kErrorFileNotFound);
  return false;
}

void CloseRegistryKey(RegistryKey key) {
  auto* open = reinterpret_cast<OpenKey*>(key);
  {
    std::lock_guard<std::mutex> guard(g_keysLock);
    // Only the caller that removes the entry goes on to delete the key, so closing a handle twice,
    // or closing 0, does nothing.
    if (LiveKeys().erase(open) == 0) return;
  }
  // Needs no lock: the key has left the table, and a query that had found it held the lock until
  // it finished.
  delete open;
}

}  // namespace platform
