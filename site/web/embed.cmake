# Writes OUT: a C++ source that holds files of site/web as string literals, returned by the
# function FUNC that HEADER declares.
# Run as: cmake -DSRC=<site/web> -DOUT=<file.cpp> -DFUNC=<name> -DHEADER=<include>
#               -DASSETS=<name:type,name:type,...> -P embed.cmake
string(REPLACE "," ";" assets "${ASSETS}")
set(body "// Generated from site/web by embed.cmake; edit those files instead.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace site {\n\n")
string(APPEND body "std::string_view ${FUNC}(const std::string& name, std::string& contentType) {\n")
foreach(entry ${assets})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 type)
  file(READ ${SRC}/${name} text)
  string(FIND "${text}" ")THWEB\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the literal's end marker")
  endif()
  string(APPEND body "    if (name == \"${name}\") {\n        contentType = \"${type}; charset=utf-8\";\n")
  string(APPEND body "        static const char text[] = R\"THWEB(${text})THWEB\";\n")
  string(APPEND body "        return {text, sizeof text - 1};\n    }\n")
endforeach()
string(APPEND body "    return {};\n}\n\n} // namespace site\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
