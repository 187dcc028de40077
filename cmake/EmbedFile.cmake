# dm_embed_file(TARGET SYMBOL FILE): adds to TARGET a generated source that holds the
# bytes of FILE as `extern const unsigned char SYMBOL[]` and `extern const
# std::size_t SYMBOL_size` (namespace duskmere::embedded), so that a static library
# carries its pictures without a resource script. Read at configure time; a change
# of FILE configures again.
function(dm_embed_file target symbol file)
  get_filename_component(path "${file}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  set(text "// Made by cmake/EmbedFile.cmake from ${file}\n#include <cstddef>\n")
  string(APPEND text "namespace duskmere::embedded {\n")
  string(APPEND text "extern const unsigned char ${symbol}[] = {\n${bytes}}")
  string(APPEND text ";\nextern const std::size_t ${symbol}_size = ${size};\n}\n")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${out}" "${text}")
  endif()
  target_sources(${target} PRIVATE "${out}")
endfunction()
