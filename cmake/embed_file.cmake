# Turns IN into a C++ source defining quorvane::embedded::SYMBOL as a string_view.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _n "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace quorvane::embedded {\nstatic const char data_[] = {${_bytes} 0};\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(data_, ${_n});\n}\n")
