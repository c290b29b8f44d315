# The Linux desktop build: GTK 3, WebKitGTK 4.1 and GDBus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SONVELLA_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 gio-2.0)

add_library(sonvella_webview STATIC webview/webview_linux.cpp)
target_link_libraries(sonvella_webview PUBLIC sonvella_bind_glue PkgConfig::SONVELLA_GTK)

add_library(sonvella_tray STATIC tray/tray_linux.cpp tray/tray_linux_sni.cpp tray/tray_linux_menu.cpp)
target_link_libraries(sonvella_tray PUBLIC sonvella_tray_model PkgConfig::SONVELLA_GTK)

add_library(sonvella_shell STATIC
  shell/autostart_linux.cpp
  shell/browser_linux.cpp
  shell/data_folder_linux.cpp
  shell/exe_path_linux.cpp
  shell/instance_linux.cpp)
target_link_libraries(sonvella_shell PUBLIC sonvella_base PkgConfig::SONVELLA_GTK)

# WebKitGTK serves MPRIS itself: the media controls layer does nothing here.
add_library(sonvella_media STATIC media/media_linux.cpp)
target_link_libraries(sonvella_media PUBLIC sonvella_base)

add_library(sonvella_window STATIC window/window_linux.cpp)
target_link_libraries(sonvella_window PUBLIC sonvella_webview)

# This platform's implementations of the layers under the app, for the executable and
# the platform tests.
add_library(sonvella_platform INTERFACE)
target_link_libraries(sonvella_platform INTERFACE
  sonvella_window sonvella_shell sonvella_webview sonvella_tray sonvella_media sonvella_assets)

add_executable(SonvellaRarodo main_linux.cpp)
target_link_libraries(SonvellaRarodo PRIVATE sonvella_app sonvella_platform)
