# Turns the live pages' files under ROOT/ui/assets/ (HTML, CSS and the one
# script) into a C++ source that defines brask::ui::embeddedAssets(): constant
# data only, so carrying them costs nothing at start-up.
#
# The files together must stay within BUDGET bytes: the pages are meant to
# load at once over a port forward on a phone, and a budget checked at build
# time is one nobody forgets.
#
#   cmake -DROOT=<src> -DOUTPUT=<file.cpp> -DBUDGET=<bytes> -P embed_ui.cmake

foreach(var ROOT OUTPUT BUDGET)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_ui: ${var} is not set")
  endif()
endforeach()

set(delim "brask_ui")
file(GLOB files RELATIVE ${ROOT}/ui/assets ${ROOT}/ui/assets/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_ui: no files under ${ROOT}/ui/assets")
endif()

set(entries "")
set(total 0)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/ui/assets/${rel} text)
  file(SIZE ${ROOT}/ui/assets/${rel} size)
  math(EXPR total "${total} + ${size}")
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_ui: ${rel} holds the literal's closing delimiter")
  endif()
  string(APPEND entries "    {\"${rel}\", R\"${delim}(${text})${delim}\"sv},\n")
endforeach()
if(total GREATER BUDGET)
  message(FATAL_ERROR "embed_ui: the page files take ${total} bytes, over the budget of ${BUDGET}")
endif()

set(source "// Generated from src/ui/assets/ by cmake/embed_ui.cmake. Do not edit.
#include <string_view>

#include \"ui/assets.h\"

namespace brask::ui {

using namespace std::string_view_literals;

namespace {

constexpr Asset kAssets[] = {
${entries}};

}  // namespace

std::span<const Asset> embeddedAssets() { return kAssets; }

}  // namespace brask::ui
")

file(WRITE ${OUTPUT} "${source}")
