# The per-user installer of the Windows build, made by Debian's makensis from the build's
# settings: SonvellaRarodo-<version>-setup.exe beside the executable.
find_program(MAKENSIS makensis REQUIRED)

# sonvella_installer(TARGET OUTPUT VERSION): an installer of the built executable that calls
# itself VERSION (the tests make an older one to install over).
function(sonvella_installer target output version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" match "${version}")
  if(NOT match)
    message(FATAL_ERROR "installer version must start with three numbers: ${version}")
  endif()
  set(script ${PROJECT_SOURCE_DIR}/resources/windows/installer.nsi)
  add_custom_command(OUTPUT ${output}
    COMMAND ${MAKENSIS} -V2 -WX -INPUTCHARSET UTF8
      "-DVERSION=${version}"
      "-DVERSION_QUAD=${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0"
      "-DPRODUCT_NAME=${SONVELLA_PRODUCT_NAME}"
      "-DPRODUCT_ID=${SONVELLA_PRODUCT_ID}"
      "-DPUBLISHER=${SONVELLA_PUBLISHER}"
      "-DSITE_URL=${SONVELLA_SITE_URL}"
      "-DDOWNLOAD_URL=${SONVELLA_WEBVIEW2_DOWNLOAD_URL}"
      "-DEXE=$<TARGET_FILE:SonvellaRarodo>"
      "-DICON=${PROJECT_SOURCE_DIR}/resources/app.ico"
      "-DOUTFILE=${output}"
      ${script}
    DEPENDS SonvellaRarodo ${script} ${PROJECT_SOURCE_DIR}/resources/app.ico
    COMMENT "Making ${output}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

set(SONVELLA_INSTALLER ${CMAKE_BINARY_DIR}/${SONVELLA_PRODUCT_ID}-${SONVELLA_VERSION}-setup.exe)
sonvella_installer(installer ${SONVELLA_INSTALLER} ${SONVELLA_VERSION})
