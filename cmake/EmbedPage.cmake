# Inlines the map's style and script into its page and writes the result as a C++
# byte array, so the executable needs no file beside it.
#   cmake -DHTML=... -DCSS=... -DJS=... -DOUT=... -P EmbedPage.cmake
file(READ "${HTML}" page)
file(READ "${CSS}" style)
file(READ "${JS}" script)
string(REPLACE "/* @STYLE@ */" "${style}" page "${page}")
string(REPLACE "// @SCRIPT@" "${script}" page "${page}")
file(WRITE "${OUT}.page" "${page}")
file(READ "${OUT}.page" hex HEX)
file(REMOVE "${OUT}.page")
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x..',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from src/routes/assets by cmake/EmbedPage.cmake.\n"
  "#include \"routes/MapPage.h\"\n\n"
  "namespace\n{\nconst char page[] = {\n${bytes}};\n}\n\n"
  "std::string_view mapPage()\n{\n    return std::string_view(page, ${size});\n}\n")
# Rewrite only on change, so an unchanged page rebuilds nothing.
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
