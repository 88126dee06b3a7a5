# Script mode: writes OUT, a C++ source holding the bytes of IN as vl_embedded::SYMBOL.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT}
  "#include <cstddef>\nnamespace vl_embedded {\n"
  "extern const char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}[] = {${body} '\\0'};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n}\n")
