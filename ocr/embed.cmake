# Writes the bytes of INPUT as the definition of noxel_core::ocr::carried_program() to OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# A line feed after every 16 bytes keeps the lines of the generated file short.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 one_line)
string(REGEX REPLACE "(${one_line})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from noxel-ocr by ocr/embed.cmake.
#include <cstddef>
#include <string_view>

namespace noxel_core::ocr {
namespace {
alignas(16) const unsigned char kProgramBytes[${size}] = {
${bytes}
};
}  // namespace

std::string_view carried_program() {
  return {reinterpret_cast<const char*>(kProgramBytes), ${size}};
}
}  // namespace noxel_core::ocr
")
