# Turns the web-app scaffold templates under ROOT/templates/ into a C++ source
# that defines brask::cluster::webappTemplates(): constant data only, so
# carrying them costs nothing at start-up.
#
# The templates name a few site defaults as @BRASK_FORGEJO_HOST@,
# @BRASK_MODULE_PREFIX@ and @BRASK_KUBE_API_URL@; they are filled in here
# with the values passed as -D settings of the same names.
#
#   cmake -DROOT=<src> -DOUTPUT=<file.cpp> -DBRASK_FORGEJO_HOST=… \
#         -DBRASK_MODULE_PREFIX=… -DBRASK_KUBE_API_URL=… -P embed_templates.cmake

foreach(var ROOT OUTPUT BRASK_FORGEJO_HOST BRASK_MODULE_PREFIX BRASK_KUBE_API_URL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_templates: ${var} is not set")
  endif()
endforeach()

set(delim "brask_tmpl")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/templates/*.tmpl)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_templates: no templates under ${ROOT}/templates")
endif()

set(entries "")
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} text)
  foreach(var BRASK_FORGEJO_HOST BRASK_MODULE_PREFIX BRASK_KUBE_API_URL)
    string(REPLACE "@${var}@" "${${var}}" text "${text}")
  endforeach()
  string(REGEX MATCH "@BRASK_[A-Z_]*@" unknown "${text}")
  if(unknown)
    message(FATAL_ERROR "embed_templates: ${rel} names an unknown setting ${unknown}")
  endif()
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_templates: ${rel} holds the literal's closing delimiter")
  endif()
  string(APPEND entries "    {\"${rel}\", R\"${delim}(${text})${delim}\"sv},\n")
endforeach()

set(source "// Generated from src/templates/ by cmake/embed_templates.cmake. Do not edit.
#include <string_view>

#include \"cluster/webapp.h\"

namespace brask::cluster {

using namespace std::string_view_literals;

namespace {

constexpr EmbeddedFile kTemplates[] = {
${entries}};

}  // namespace

TemplateSet webappTemplates() { return kTemplates; }

}  // namespace brask::cluster
")

file(WRITE ${OUTPUT} "${source}")
