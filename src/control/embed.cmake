# Writes OUT: a C++ file defining `std::string_view NAME()` over the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
math(EXPR size "${length} / 2")
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}.\n#include <string_view>\nnamespace korvane {\n"
  "static const char k${NAME}[] = {${bytes} 0};\n"
  "std::string_view ${NAME}() { return {k${NAME}, ${size}}; }\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
