# Writes OUTPUT, a C++ file holding the web page's files as byte arrays with
# their URL, type and a content hash for the ETag. Run with
#   cmake -DOUTPUT=... -DSOURCE_DIR=... -DFILES=index.html,app.js,... -P embed_web.cmake
set(body "// Generated from tools/zelto-escl/web by cmake/embed_web.cmake.\n#include \"tools/zelto-escl/web_assets.h\"\n\nnamespace escl {\nnamespace {\n")
set(table "")
set(index 0)
string(REPLACE "," ";" FILES "${FILES}")
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  file(SHA256 "${SOURCE_DIR}/${name}" hash)
  string(SUBSTRING "${hash}" 0 20 hash)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  if(name STREQUAL "index.html")
    set(url "/")
  else()
    set(url "/${name}")
  endif()
  string(APPEND body "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", kFile${index}, ${size}, \"\\\"${hash}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const WebAsset kAssets[] = {\n${table}};\n}  // namespace\n\n"
  "const WebAsset* FindWebAsset(const std::string& url) {\n"
  "  for (const WebAsset& asset : kAssets) {\n"
  "    if (url == asset.url) return &asset;\n"
  "  }\n"
  "  return nullptr;\n"
  "}\n\n}  // namespace escl\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
