// libFuzzer target for the tool's input formats and escapes.
#include <cstdint>

#include "format_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lkup_tool::check_format_properties(data, size);
  return 0;
}
