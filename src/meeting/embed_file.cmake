# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_file.cmake
# Writes a C++ source defining `std::string_view mavren::embedded::<SYMBOL>()` over the input's bytes.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
  "#include <string_view>\nnamespace mavren::embedded {\nnamespace {\nconstexpr char kBytes[] = {${bytes}'\\0'};\n}\n"
  "std::string_view ${SYMBOL}() { return {kBytes, sizeof kBytes - 1}; }\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
