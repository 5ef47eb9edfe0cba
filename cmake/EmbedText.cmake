# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAMESPACE=ns -DSYMBOL=name -P EmbedText.cmake
#
# Writes a C++ source that holds the bytes of INPUT as `std::string_view ns::name()`, so a data file
# kept in the tree is compiled into the binary without a C++ string literal to keep in step.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initialiser into lines of 16 bytes.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char BYTES[] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${SYMBOL}() { return std::string_view(BYTES, ${byteCount}); }

}  // namespace ${NAMESPACE}
")
# Only a changed file is replaced, so an unchanged input rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
