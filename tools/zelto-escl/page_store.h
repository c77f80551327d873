// The pages of the web page's sessions: uncompressed files in a directory
// of the server's own (made fresh inside the state directory at start,
// owner-only, removed at stop), with limits on their count and total size,
// and dropped after a while unused. File names are built from the store's
// own counter only, never from a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/zelto-escl/page_image.h"

namespace escl {

class PageStore {
 public:
  struct Limits {
    uint64_t maxBytes = uint64_t{512} << 20;
    size_t maxItems = 100;
    std::chrono::seconds expiry{3600};  // since the item's last use
  };

  // What the store keeps with each page.
  struct Meta {
    host::ImageInfo info;
    bool preview = false;   // a session's preview, kept apart from its pages
    host::ImageFormat format = host::ImageFormat::Png;
    int jpegQuality = 85;
    unsigned rotation = 0;  // quarter turns clockwise
  };
  struct Item {
    uint64_t id = 0;
    std::string owner;  // the session
    Meta meta;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point lastUse;
  };

  enum class Error { None, Full, TooMany, Disk, Io };

  PageStore() = default;
  ~PageStore();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // Makes the store's directory inside `stateDir` (created owner-only if
  // missing; refused if it is a symbolic link or not owned by this user).
  bool Open(const std::string& stateDir, const Limits& limits, std::string* error);
  // Removes the store's files and directory.
  void Close();
  const std::string& directory() const { return dir_; }
  const Limits& limits() const { return limits_; }

  // A page being written: room for `expectedBytes` is set aside at Begin.
  class Writer {
   public:
    Writer() = default;
    ~Writer();
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&& other) = delete;
    bool Write(const void* data, size_t size);
    Error error() const { return error_; }
    explicit operator bool() const { return store_ != nullptr; }

   private:
    friend class PageStore;
    PageStore* store_ = nullptr;
    uint64_t id_ = 0;
    int fd_ = -1;
    uint64_t reserved_ = 0, written_ = 0;
    Error error_ = Error::None;
  };
  Writer Begin(uint64_t expectedBytes, Error* error);
  // Adds the written page (its rows last in the file: any header before
  // them is skipped). A new preview replaces the owner's older one.
  bool Commit(Writer& writer, const std::string& owner, const Meta& meta, uint64_t* id, Error* error);
  void Abandon(Writer& writer);

  // The owner's items in their order (pages only, or the preview).
  std::vector<Item> List(const std::string& owner, bool preview);
  bool Find(const std::string& owner, uint64_t id, Item* item);
  bool Load(const std::string& owner, uint64_t id, PageImage* page, Meta* meta);
  bool Remove(const std::string& owner, uint64_t id);
  bool SetRotation(const std::string& owner, uint64_t id, unsigned rotation);
  // Puts the owner's pages in `order`, which must name each of them once.
  bool Reorder(const std::string& owner, const std::vector<uint64_t>& order);
  void RemoveOwner(const std::string& owner);
  // Drops items unused for longer than the expiry.
  void Expire();
  uint64_t BytesUsed();

 private:
  std::string PathOf(uint64_t id) const;
  void Drop(std::map<uint64_t, Item>::iterator it);  // with mu_ held

  std::string dir_;
  int lockFd_ = -1;
  Limits limits_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  uint64_t used_ = 0;      // bytes of committed items and reservations
  size_t reserved_ = 0;    // writers not yet committed
  std::map<uint64_t, Item> items_;
  std::map<std::string, std::vector<uint64_t>> order_;  // each owner's pages
};

}  // namespace escl
