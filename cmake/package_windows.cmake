# The Windows release files of the build:
#   release/SonvellaRarodo.exe          the executable as shipped: stripped, with a debug link to
#   release/SonvellaRarodo.exe.debug    its symbols and line tables (never shipped, kept for crash addresses)
#   SonvellaRarodo-<version>-setup.exe  the per-user installer of it, made by Debian's makensis
#   make-installer.sh                   makes an installer of any executable with this build's settings
find_program(MAKENSIS makensis REQUIRED)
find_program(MINGW_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(IMAGEMAGICK_CONVERT convert REQUIRED)

set(SONVELLA_RELEASE_EXE ${CMAKE_BINARY_DIR}/release/${SONVELLA_PRODUCT_ID}.exe)
set(SONVELLA_RELEASE_DEBUG ${SONVELLA_RELEASE_EXE}.debug)
add_custom_command(OUTPUT ${SONVELLA_RELEASE_EXE} ${SONVELLA_RELEASE_DEBUG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/release
  COMMAND ${MINGW_OBJCOPY} --only-keep-debug $<TARGET_FILE:SonvellaRarodo> ${SONVELLA_RELEASE_DEBUG}
  COMMAND ${MINGW_OBJCOPY} --strip-all --add-gnu-debuglink=${SONVELLA_RELEASE_DEBUG}
          $<TARGET_FILE:SonvellaRarodo> ${SONVELLA_RELEASE_EXE}
  DEPENDS SonvellaRarodo
  COMMENT "Stripping ${SONVELLA_RELEASE_EXE}" VERBATIM)
add_custom_target(release_exe ALL DEPENDS ${SONVELLA_RELEASE_EXE} ${SONVELLA_RELEASE_DEBUG})

# The installer's pictures, drawn from the logo: the welcome and finish pages' side picture and
# the inner pages' header.
set(SONVELLA_INSTALLER_ART ${CMAKE_BINARY_DIR}/installer-art)
set(installer_pictures ${SONVELLA_INSTALLER_ART}/welcome.bmp ${SONVELLA_INSTALLER_ART}/header.bmp)
add_custom_command(OUTPUT ${installer_pictures}
  COMMAND ${CMAKE_COMMAND} -E env RSVG_CONVERT=${RSVG_CONVERT} CONVERT=${IMAGEMAGICK_CONVERT}
          sh ${PROJECT_SOURCE_DIR}/resources/make-artwork.sh --installer ${SONVELLA_INSTALLER_ART}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/logo.svg ${PROJECT_SOURCE_DIR}/resources/make-artwork.sh
  COMMENT "Drawing the installer's pictures" VERBATIM)
add_custom_target(installer_art DEPENDS ${installer_pictures})

# Values go into the script in single quotes.
function(sonvella_sh_quote out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
set(nsis_defines)
foreach(pair
    "PRODUCT_NAME=${SONVELLA_PRODUCT_NAME}" "PRODUCT_ID=${SONVELLA_PRODUCT_ID}"
    "APP_USER_MODEL_ID=${SONVELLA_APP_USER_MODEL_ID}"
    "PUBLISHER=${SONVELLA_PUBLISHER}" "SITE_URL=${SONVELLA_SITE_URL}"
    "DOWNLOAD_URL=${SONVELLA_WEBVIEW2_DOWNLOAD_URL}" "ICON=${PROJECT_SOURCE_DIR}/resources/app.ico"
    "WELCOME_BITMAP=${SONVELLA_INSTALLER_ART}/welcome.bmp" "HEADER_BITMAP=${SONVELLA_INSTALLER_ART}/header.bmp")
  sonvella_sh_quote(quoted "-D${pair}")
  string(APPEND nsis_defines " \\\n  ${quoted}")
endforeach()
sonvella_sh_quote(MAKENSIS_Q "${MAKENSIS}")
sonvella_sh_quote(SCRIPT_Q "${PROJECT_SOURCE_DIR}/resources/windows/installer.nsi")
sonvella_sh_quote(SIGN_Q "${PROJECT_SOURCE_DIR}/scripts/sign-windows.sh")
set(SONVELLA_MAKE_INSTALLER ${CMAKE_BINARY_DIR}/make-installer.sh)
file(CONFIGURE OUTPUT ${SONVELLA_MAKE_INSTALLER} @ONLY CONTENT [=[#!/bin/sh
# Written by CMake: an installer of EXE with this build's settings.
#   sh make-installer.sh OUTFILE VERSION EXE
# With SONVELLA_SIGN_PKCS12 set, makensis has the installer and the uninstaller inside it
# signed by scripts/sign-windows.sh as it writes them.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 OUTFILE VERSION EXE" >&2; exit 2; }
quad=$(printf '%s\n' "$2" | sed -n 's/^\([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\).*/\1.0/p')
[ -n "$quad" ] || { echo "make-installer: the version must start with three numbers: $2" >&2; exit 2; }
sign_script=@SIGN_Q@
sign=
[ -z "${SONVELLA_SIGN_PKCS12:-}" ] || sign="-DSIGN=sh \"$sign_script\""
exec @MAKENSIS_Q@ -V2 -WX -INPUTCHARSET UTF8@nsis_defines@ \
  "-DVERSION=$2" "-DVERSION_QUAD=$quad" "-DEXE=$3" "-DOUTFILE=$1" ${sign:+"$sign"} \
  @SCRIPT_Q@
]=])

# sonvella_installer(TARGET OUTPUT VERSION): an installer of the shipped executable that calls
# itself VERSION (the tests make an older one to install over).
function(sonvella_installer target output version)
  set(script ${PROJECT_SOURCE_DIR}/resources/windows/installer.nsi)
  add_custom_command(OUTPUT ${output}
    COMMAND sh ${SONVELLA_MAKE_INSTALLER} ${output} ${version} ${SONVELLA_RELEASE_EXE}
    DEPENDS ${SONVELLA_RELEASE_EXE} ${installer_pictures} ${script} ${PROJECT_SOURCE_DIR}/resources/app.ico
            ${SONVELLA_MAKE_INSTALLER}
    COMMENT "Making ${output}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  add_dependencies(${target} release_exe installer_art)
endfunction()

set(SONVELLA_INSTALLER ${CMAKE_BINARY_DIR}/${SONVELLA_PRODUCT_ID}-${SONVELLA_VERSION}-setup.exe)
sonvella_installer(installer ${SONVELLA_INSTALLER} ${SONVELLA_VERSION})
