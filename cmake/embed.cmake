# Writes the bytes of one file as a C++ array (the step behind ostrel_embed):
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed.cmake
file(READ "${INPUT}" hex HEX)
# The file's name only: a build folder's path in the header would make every clone recompile it.
get_filename_component(name "${INPUT}" NAME)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${name} by ostrel_embed.
#pragma once

namespace ostrel::embedded {
inline constexpr unsigned char ${SYMBOL}[] = {
${bytes}};
}  // namespace ostrel::embedded
")
