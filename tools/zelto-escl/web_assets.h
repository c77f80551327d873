// The web page's files (tools/zelto-escl/web), compiled into the server so
// that it never reads a path taken from a request and needs nothing
// installed beside it.
#pragma once

#include <cstddef>
#include <string>

namespace escl {

struct WebAsset {
  const char* url;   // "/", "/app.js", ...
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
  const char* etag;  // a quoted hash of the content
};

// The file served at `url`, or null.
const WebAsset* FindWebAsset(const std::string& url);

}  // namespace escl
