# cmake -DIN=<script.js> -DOUT=<file.cpp> -P embed_script.cmake: the script as a byte array.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace shell::plugins {\nextern const char kSentryPageScript[];\nextern const std::size_t kSentryPageScriptSize;\nconst char kSentryPageScript[] = {\n${bytes}'\\0'};\nconst std::size_t kSentryPageScriptSize = ${size};\n}  // namespace shell::plugins\n")
