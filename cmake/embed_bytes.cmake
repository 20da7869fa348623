# For the build-time scripts that carry files inside a program as C++ arrays
# (cmake -P): include() this, then
#   ferrolt_embed_bytes(<file> <bytes-var> <size-var>)
# sets <bytes-var> to the file's bytes as "0x..," items, sixteen to a line
# (readable by tools), and <size-var> to their count. An empty file is an
# error: every file carried is meant to hold something.
function(ferrolt_embed_bytes file bytes_var size_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "The file ${file} to carry does not exist")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "The file ${file} to carry is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  math(EXPR size "${hex_length} / 2")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()
