# cmake -DINPUT=image.bin -DOUTPUT=tester_firmware_data.cpp -P embed-firmware.cmake
# Writes the image as the bytes of TESTER_FIRMWARE.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "tester firmware image ${INPUT} is empty")
endif()
math(EXPR size "${digits} / 2")
# 16 bytes a line (CMake's expressions know no {n}).
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${name}; do not edit.
#include \"tester_firmware.hpp\"

namespace vx40b::factory {
namespace {
alignas(4) constexpr std::uint8_t IMAGE[${size}] = {
  ${bytes}
};
}  // namespace

const std::span<const std::uint8_t> TESTER_FIRMWARE{IMAGE, sizeof IMAGE};

}  // namespace vx40b::factory
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
