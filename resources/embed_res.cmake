# Turns a compiled resource image into a C++ source that registers it with the platform at start-up.
# cmake -DMODULE=name -DRES=image.res -DOUT=image.cpp -P embed_res.cmake
file(READ "${RES}" hex HEX)
string(LENGTH "${hex}" hexLength)
if(hexLength EQUAL 0)
  message(FATAL_ERROR "embed_res: ${RES} is empty")
endif()
math(EXPR size "${hexLength} / 2")
# 16 bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${MODULE}.res by embed_res.cmake; do not edit.
#include \"platform/sim/sim.h\"

#include <cstdio>

namespace {
const unsigned char kImage[${size}] = {
    ${bytes}
};
// Registered while the program starts, before main, so GetModuleHandleW and LoadStringW find it.
[[maybe_unused]] const HMODULE kModule = [] {
    HMODULE module = sim::RegisterModuleResources(u\"${MODULE}\", kImage, sizeof kImage);
    if (!module) std::fprintf(stderr, \"${MODULE}: the embedded resource image was refused\\n\");
    return module;
}();
} // namespace
")
# Replace only when the text changed, so that an unchanged image does not recompile its users.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
