# Builds the single-file player page: styles, scripts and logo images inlined into
# page/src/index.html, and the station settings written into the engine's CONFIG.
#
#   cmake -DSRC=<page/src> -DOUTPUT=<player.html> -DSITE_URL=... -DAPI_URL=...
#         -DSTREAM_URL=... -DLOGO_WEBP=<logo.webp> -DLOGO_PNG=<logo.png> -P page/bundle.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var SRC OUTPUT SITE_URL API_URL STREAM_URL LOGO_WEBP LOGO_PNG)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "bundle.cmake: -D${var}=... is required")
  endif()
endforeach()

# The addresses go into script strings: a line break there (CR, LF, U+2028 or U+2029, which
# end a line in JavaScript too) would cut the engine script and leave the page dead.
foreach(var SITE_URL API_URL STREAM_URL)
  string(HEX "${${var}}" _hex)
  string(TOLOWER "${_hex}" _hex)
  if(_hex MATCHES "^(..)*(0a|0d|e280a8|e280a9)")
    message(FATAL_ERROR "bundle.cmake: -D${var} holds a line break (CR, LF, U+2028 or U+2029); "
      "an address cannot, and the page could not embed it")
  endif()
endforeach()
# The page appends the icons' paths to the site address.
if(NOT SITE_URL MATCHES "/$")
  string(APPEND SITE_URL "/")
endif()

# Base64 without a loop per byte: three hex digits (12 bits) are exactly two Base64
# characters, so the hex dump becomes a string of @T<xyz>@ references that one
# string(CONFIGURE) pass resolves from a 4096-entry table.
set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(_hex 0 1 2 3 4 5 6 7 8 9 a b c d e f)
foreach(hi RANGE 63)
  string(SUBSTRING "${_alphabet}" ${hi} 1 _c1)
  math(EXPR _d1 "${hi} >> 2")
  math(EXPR _d2hi "(${hi} & 3) << 2")
  list(GET _hex ${_d1} _x1)
  foreach(lo RANGE 63)
    string(SUBSTRING "${_alphabet}" ${lo} 1 _c2)
    math(EXPR _d2 "${_d2hi} | (${lo} >> 4)")
    math(EXPR _d3 "${lo} & 15")
    list(GET _hex ${_d2} _x2)
    list(GET _hex ${_d3} _x3)
    set(T${_x1}${_x2}${_x3} "${_c1}${_c2}")
  endforeach()
endforeach()

function(hex_to_base64 hex out)
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" n)
  math(EXPR rem "${n} % 6")
  set(pad 0)
  if(rem EQUAL 2)
    string(APPEND hex "0000")
    set(pad 2)
  elseif(rem EQUAL 4)
    string(APPEND hex "00")
    set(pad 1)
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f])" "@T\\1@" refs "${hex}")
  string(CONFIGURE "${refs}" b64 @ONLY)
  if(pad GREATER 0)
    string(LENGTH "${b64}" m)
    math(EXPR keep "${m} - ${pad}")
    string(SUBSTRING "${b64}" 0 ${keep} b64)
    string(REPEAT "=" ${pad} eq)
    string(APPEND b64 "${eq}")
  endif()
  set(${out} "${b64}" PARENT_SCOPE)
endfunction()

function(data_address file mime out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "bundle.cmake: missing ${file}")
  endif()
  file(READ "${file}" hex HEX)
  hex_to_base64("${hex}" b64)
  set(${out} "data:${mime};base64,${b64}" PARENT_SCOPE)
endfunction()

# A value placed inside a single-quoted script string in an inline <script>.
function(js_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "'" "\\'" value "${value}")
  string(REPLACE "<" "\\x3c" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(replace_once text_var needle replacement)
  string(FIND "${${text_var}}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "bundle.cmake: \"${needle}\" not found")
  endif()
  string(REPLACE "${needle}" "${replacement}" result "${${text_var}}")
  set(${text_var} "${result}" PARENT_SCOPE)
endfunction()

# The fallback stream is stored Base64-encoded, then reversed.
string(HEX "${STREAM_URL}" _url_hex)
hex_to_base64("${_url_hex}" _url_b64)
string(REGEX MATCHALL "." _chars "${_url_b64}")
list(REVERSE _chars)
string(JOIN "" _stream_code ${_chars})

file(READ "${SRC}/engine.js" engine)
js_string("${API_URL}" _api)
js_string("${SITE_URL}" _site)
replace_once(engine "'@SONVELLA_API_URL@'" "'${_api}'")
replace_once(engine "'@SONVELLA_SITE_URL@'" "'${_site}'")
replace_once(engine "'@SONVELLA_STREAM_CODE@'" "'${_stream_code}'")

file(READ "${SRC}/styles.css" styles)
file(READ "${SRC}/controller.js" controller)
file(READ "${SRC}/fit.js" fit)
data_address("${LOGO_WEBP}" image/webp webp)
data_address("${LOGO_PNG}" image/png png)

file(READ "${SRC}/index.html" page)
replace_once(page "<link rel=\"stylesheet\" href=\"styles.css\">" "<style>\n${styles}</style>")
replace_once(page "<script src=\"engine.js\"></script>" "<script>\n${engine}</script>")
replace_once(page "<script src=\"controller.js\"></script>" "<script>\n${controller}</script>")
replace_once(page "<script src=\"fit.js\"></script>" "<script>\n${fit}</script>")
replace_once(page "\"../../resources/logo.webp\"" "\"${webp}\"")
replace_once(page "\"../../resources/logo.png\"" "\"${png}\"")

get_filename_component(_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
# Written beside and renamed, so a reader never sees half a page.
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
