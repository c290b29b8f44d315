# Windows: SonvellaRarodo.exe, one static GUI executable that imports system DLLs only.
enable_language(RC)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Line tables for the release's separate debug file (the shipped executable is stripped); the code is the same.
add_compile_options(-g1)

# Version, publisher and copyright texts of the version block and the manifest, from the build settings.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" version_match "${SONVELLA_VERSION}")
if(NOT version_match)
  message(FATAL_ERROR "SONVELLA_VERSION must start with three numbers: ${SONVELLA_VERSION}")
endif()
set(SONVELLA_VERSION_QUAD "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
set(resource_dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
file(CONFIGURE OUTPUT ${resource_dir}/version_info.h CONTENT
"#define SONVELLA_VERSION_NUMBERS ${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0
#define SONVELLA_VERSION_TEXT \"${SONVELLA_VERSION}\"
#define SONVELLA_COMPANY_TEXT \"${SONVELLA_PUBLISHER}\"
#define SONVELLA_COPYRIGHT_TEXT \"${SONVELLA_COPYRIGHT}\"
" @ONLY)
# Another name than the source, so that windres cannot pick up the unconfigured file.
configure_file(${PROJECT_SOURCE_DIR}/resources/SonvellaRarodo.manifest
               ${resource_dir}/app.manifest @ONLY)

add_library(sonvella_webview STATIC
  webview/webview_windows.cpp
  webview/webview_windows_guard.cpp
  webview/webview_windows_memory.cpp
  webview/webview_windows_recovery.cpp
  webview/webview_windows_start.cpp
  webview/webview2_runtime.cpp)
target_link_libraries(sonvella_webview PUBLIC sonvella_bind_glue user32 ole32 advapi32)

add_library(sonvella_tray STATIC tray/tray_windows.cpp)
target_link_libraries(sonvella_tray PUBLIC sonvella_tray_model shell32 user32)

add_library(sonvella_shell STATIC
  shell/autostart_windows.cpp
  shell/browser_windows.cpp
  shell/data_folder_windows.cpp
  shell/exe_path_windows.cpp
  shell/instance_windows.cpp)
target_link_libraries(sonvella_shell PUBLIC sonvella_base advapi32 shell32 ws2_32)

add_library(sonvella_media STATIC media/media_windows.cpp)
target_link_libraries(sonvella_media PUBLIC sonvella_base)

add_library(sonvella_window STATIC window/window_windows.cpp)
target_link_libraries(sonvella_window PUBLIC sonvella_webview user32)

# This platform's implementations of the layers under the app, for the executable and
# the platform tests, with the link options of one static executable.
add_library(sonvella_platform INTERFACE)
target_link_libraries(sonvella_platform INTERFACE
  sonvella_window sonvella_shell sonvella_webview sonvella_tray sonvella_media sonvella_assets
  shell32 user32 gdi32 advapi32 ole32 oleaut32 shlwapi version ws2_32)
target_link_options(sonvella_platform INTERFACE
  -static
  -Wl,--major-os-version=10 -Wl,--minor-os-version=0
  -Wl,--major-subsystem-version=10 -Wl,--minor-subsystem-version=0)

add_executable(SonvellaRarodo WIN32 main_windows.cpp ${PROJECT_SOURCE_DIR}/resources/app.rc)
target_include_directories(SonvellaRarodo PRIVATE ${PROJECT_SOURCE_DIR}/resources ${resource_dir})
set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/app.rc PROPERTIES
  OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/resources/app.ico;${resource_dir}/app.manifest;${resource_dir}/version_info.h")
target_link_libraries(SonvellaRarodo PRIVATE sonvella_app sonvella_platform)
target_link_options(SonvellaRarodo PRIVATE -municode -mwindows)
