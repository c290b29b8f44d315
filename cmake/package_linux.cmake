# Linux install tree (GNU folders) and the Debian package made from it by CPack:
#   cmake --install build/linux --prefix /usr            the executable, menu entry, icons, AppStream file
#   cmake --build --preset linux --target package        sonvella-rarodo_<version>_amd64.deb
include(GNUInstallDirs)
set(linux_resources ${PROJECT_SOURCE_DIR}/resources/linux)
set(package_dir ${CMAKE_BINARY_DIR}/package)
# The executable's file name, which GTK also gives its windows as their class.
set(window_class SonvellaRarodo)

install(TARGETS SonvellaRarodo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The application icon at the hicolor sizes, drawn like the Windows one (the emblem on the
# station green, opaque); the smallest sizes use the bolder emblem.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_files)
foreach(size 16 22 24 32 48 64 128 256 512)
  math(EXPR inner "${size} * 94 / 100")
  math(EXPR margin2 "${size} - ${inner}")
  math(EXPR margin "${margin2} / 2")
  math(EXPR odd "${margin2} % 2")
  if(odd)
    string(APPEND margin ".5")
  endif()
  set(emblem emblem)
  if(size LESS 32)
    set(emblem emblem-small)
  endif()
  set(icon ${package_dir}/icons/${size}x${size}/${SONVELLA_APP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -i ${emblem} -w ${inner} -h ${inner} --page-width ${size} --page-height ${size}
            --left ${margin} --top ${margin} -b "#07934a" ${PROJECT_SOURCE_DIR}/resources/logo.svg -o ${icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/logo.svg VERBATIM)
  list(APPEND icon_files ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The release date in the form the Debian changelog wants.
execute_process(COMMAND date -u -R -d "${SONVELLA_RELEASE_DATE} 00:00:00"
                OUTPUT_VARIABLE release_date_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_rc)
if(NOT date_rc EQUAL 0)
  message(FATAL_ERROR "SONVELLA_RELEASE_DATE is not a date: ${SONVELLA_RELEASE_DATE}")
endif()
string(SUBSTRING "${SONVELLA_RELEASE_DATE}" 0 4 release_year)
configure_file(${linux_resources}/changelog.in ${package_dir}/changelog @ONLY)
configure_file(${linux_resources}/copyright.in ${package_dir}/copyright @ONLY)
configure_file(${linux_resources}/program.1.in ${package_dir}/${window_class}.1 @ONLY)
configure_file(${linux_resources}/app.metainfo.xml.in ${package_dir}/${SONVELLA_APP_ID}.metainfo.xml @ONLY)

# Compressed without a time stamp, as Debian wants its documentation.
find_program(GZIP gzip REQUIRED)
foreach(name changelog ${window_class}.1)
  add_custom_command(OUTPUT ${package_dir}/${name}.gz
    COMMAND ${GZIP} -9 -n -c ${package_dir}/${name} > ${package_dir}/${name}.gz
    DEPENDS ${package_dir}/${name})
endforeach()
add_custom_target(sonvella_install_files ALL
  DEPENDS ${icon_files} ${package_dir}/changelog.gz ${package_dir}/${window_class}.1.gz)

install(FILES ${package_dir}/${SONVELLA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${package_dir}/${window_class}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${package_dir}/copyright ${package_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SONVELLA_PACKAGE_NAME})

# The menu entry names the program by its installed path, known only when installing
# (cmake --install --prefix, or CPack's /usr).
set(exec @exec@)  # kept for the install step
configure_file(${linux_resources}/app.desktop.in ${package_dir}/desktop.in @ONLY)
install(CODE "
  set(desktop_template \"${package_dir}/desktop.in\")
  set(desktop_entry \"${package_dir}/${SONVELLA_APP_ID}.desktop\")
  set(program \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${window_class}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/desktop_entry.cmake\")")
install(FILES ${package_dir}/${SONVELLA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SONVELLA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${SONVELLA_VERSION})
set(CPACK_PACKAGE_VENDOR ${SONVELLA_PUBLISHER})
set(CPACK_PACKAGE_CONTACT "${SONVELLA_PUBLISHER} <${SONVELLA_CONTACT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop player of the ${SONVELLA_PRODUCT_NAME} internet radio")
set(CPACK_PACKAGE_DESCRIPTION
"The station's live stream from the notification area: a tray icon with a menu
is always there, and a small player window shows the track on air, the play
button and the volume, and can be hidden while the radio keeps playing.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${SONVELLA_SITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Sound reaches the desktop's sound server through one of these GStreamer sinks. The fonts
# draw the pause and play signs (U+23F8, U+25B6), which DejaVu lacks; the smaller one first.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-pulseaudio | gstreamer1.0-pipewire, fonts-symbola | fonts-noto-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
