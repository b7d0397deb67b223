# SPDX-License-Identifier: MIT
# The package that cpack builds says what the Debian source package says:
# its fields come from debian/control, its changelog from debian/changelog.
# Include it, then call:
#   zelk_read_control(FILE PREFIX)
#     sets PREFIX_<Field> to each field of FILE's paragraphs (a later
#     paragraph's field, the binary package's, replaces the source's), its
#     continuation lines kept as written, one space in front of each
#   zelk_control_description(DESCRIPTION SUMMARY_OUT LONG_OUT)
#     a Description field as cpack takes it: the summary (the first line)
#     and the long description as plain lines, which cpack indents again
#   zelk_control_own_depends(DEPENDS OUT)
#     the dependencies a Depends field names itself, without the ${...}
#     that debhelper fills in, as "a, b (>= 1)"
#   zelk_changelog_for(FILE OUTPUT MAINTAINER)
#     writes FILE to OUTPUT with every entry signed by MAINTAINER
# Both are read again whenever the file changes.

function(zelk_read_control file prefix)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  # Line by line, with no list in between: a field may hold ; or [.
  set(field "")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${text}" ${end} -1 text)
    endif()
    if(line MATCHES "^#")
      continue()
    elseif(line MATCHES "^([A-Za-z0-9][A-Za-z0-9-]*):[ \t]*(.*[^ \t])?[ \t]*$")
      set(field "${CMAKE_MATCH_1}")
      set(value_${field} "${CMAKE_MATCH_2}")
      list(APPEND fields "${field}")
    elseif(line MATCHES "^[ \t]" AND NOT field STREQUAL "")
      string(REGEX REPLACE "[ \t]+$" "" line "${line}")
      if(value_${field} STREQUAL "")
        string(STRIP "${line}" value_${field})
      else()
        set(value_${field} "${value_${field}}\n${line}")
      endif()
    else()
      set(field "")
    endif()
  endwhile()
  list(REMOVE_DUPLICATES fields)
  foreach(field IN LISTS fields)
    set(${prefix}_${field} "${value_${field}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(zelk_control_description description summary_out long_out)
  string(FIND "${description}" "\n " end)
  if(end EQUAL -1)
    set(${summary_out} "${description}" PARENT_SCOPE)
    set(${long_out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${description}" 0 ${end} summary)
  math(EXPR end "${end} + 2")
  string(SUBSTRING "${description}" ${end} -1 long)
  # One space in front of each line, a lone . between paragraphs.
  string(REPLACE "\n " "\n" long "${long}")
  string(REGEX REPLACE "\n\\.\n" "\n\n" long "${long}")
  set(${summary_out} "${summary}" PARENT_SCOPE)
  set(${long_out} "${long}" PARENT_SCOPE)
endfunction()

function(zelk_control_own_depends depends out)
  string(REGEX REPLACE "[ \t\n]*\\$\\{[^}]*\\}[ \t\n]*,?" "" depends "${depends}")
  string(REGEX REPLACE "[ \t\n]*,[ \t\n]*" ", " depends "${depends}")
  string(REGEX REPLACE "^[ ,]+|[ ,]+$" "" depends "${depends}")
  set(${out} "${depends}" PARENT_SCOPE)
endfunction()

function(zelk_changelog_for file output maintainer)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  # An entry's last line: " -- NAME <ADDRESS>  DATE".
  string(REGEX REPLACE "(^|\n) -- [^\n]*>  " "\\1 -- ${maintainer}  " text "${text}")
  # Written only when it changed, so that a configure rebuilds nothing.
  set(old "")
  if(EXISTS "${output}")
    file(READ "${output}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${output}" "${text}")
  endif()
endfunction()
