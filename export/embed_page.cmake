# Writes the page's parts (style, markup, scripts) into a header of raw string
# literals, one constant per file, so the pages need no file at run time.
#   cmake -DOUT=header -DNAMES="name|..." -DFILES="path|..." -P embed_page.cmake
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated from export/page/ by export/embed_page.cmake: do not edit.\n#pragma once\n\n")
string(APPEND text "namespace zerin_export::page {\n")
foreach(name file IN ZIP_LISTS NAMES FILES)
  file(READ "${file}" content)
  if(content MATCHES "\\)ZP\"")
    message(FATAL_ERROR "${file} holds the raw string's closing delimiter )ZP\"")
  endif()
  string(APPEND text "inline constexpr const char* ${name} = R\"ZP(${content})ZP\";\n")
endforeach()
string(APPEND text "}  // namespace zerin_export::page\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
