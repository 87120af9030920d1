# Reads the product facts of ProductInfo.h into PARLANTO_PRODUCT_NAME,
# PARLANTO_PRODUCT_VERSION, PARLANTO_PRODUCT_COMMENT and PARLANTO_PRODUCT_DESKTOP_ID.
set(_header ${CMAKE_CURRENT_LIST_DIR}/ProductInfo.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_header})
foreach(_fact NAME:kName VERSION:kVersion COMMENT:kComment DESKTOP_ID:kDesktopId)
  string(REPLACE ":" ";" _pair ${_fact})
  list(GET _pair 0 _var)
  list(GET _pair 1 _constant)
  file(STRINGS ${_header} _line REGEX "${_constant}\\[\\] = \"")
  string(REGEX REPLACE ".*= \"([^\"]*)\".*" "\\1" PARLANTO_PRODUCT_${_var} "${_line}")
  if(NOT PARLANTO_PRODUCT_${_var})
    message(FATAL_ERROR "${_constant} not found in ${_header}")
  endif()
endforeach()
