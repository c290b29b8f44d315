# The station's addresses and the build's version: the one place they are set.
# Every build may override them with -D (the demo and the tests point them at the local station).
set(SONVELLA_VERSION "1.0.1" CACHE STRING "Version text shown in the tray and the version block")
set(SONVELLA_SITE_URL "https://www.sonvellararodo.it/" CACHE STRING "Station website home page (ends with /)")
set(SONVELLA_API_BASE "https://api.sonvellararodo.it" CACHE STRING "Scheme and host of the now-playing endpoint")
set(SONVELLA_STATION_CODE "sonvella" CACHE STRING "Station short code on the now-playing server")
set(SONVELLA_STREAM_URL "https://stream.sonvellararodo.it/radio.mp3" CACHE STRING "Fallback MP3 stream")
set(SONVELLA_WEBVIEW2_DOWNLOAD_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703" CACHE STRING "WebView2 runtime download page")

set(SONVELLA_API_URL "${SONVELLA_API_BASE}/api/nowplaying/${SONVELLA_STATION_CODE}")
# Bare domain for the tray's site item: no scheme, no "www." prefix, no path.
string(REGEX REPLACE "^[a-zA-Z]+://" "" SONVELLA_SITE_DOMAIN "${SONVELLA_SITE_URL}")
string(REGEX REPLACE "/.*$" "" SONVELLA_SITE_DOMAIN "${SONVELLA_SITE_DOMAIN}")
string(REGEX REPLACE "^www\\." "" SONVELLA_SITE_DOMAIN "${SONVELLA_SITE_DOMAIN}")

# The product's identity, its window and its single-instance port: used by every layer.
set(SONVELLA_PRODUCT_NAME "Sonvella Rarodo" CACHE STRING "Product name shown to the listener")
set(SONVELLA_PRODUCT_ID "SonvellaRarodo" CACHE STRING "Product id: file, folder, registry and bus names")
set(SONVELLA_WINDOW_WIDTH 400 CACHE STRING "Player window's client width in logical pixels")
set(SONVELLA_WINDOW_HEIGHT 640 CACHE STRING "Player window's client height in logical pixels")
set(SONVELLA_INSTANCE_PORT 47823 CACHE STRING "Loopback port of the single-instance listener")
# Windows keys taskbar pins, the Start-menu shortcut's grouping and its per-app settings by the
# AppUserModelID: derived from the product id alone (no version, no spaces), it never changes.
set(SONVELLA_APP_USER_MODEL_ID "${SONVELLA_PRODUCT_ID}.Player")
string(LENGTH "${SONVELLA_APP_USER_MODEL_ID}" app_user_model_id_length)
if(app_user_model_id_length GREATER 128 OR NOT SONVELLA_APP_USER_MODEL_ID MATCHES "^[A-Za-z0-9]+(\\.[A-Za-z0-9]+)+$")
  message(FATAL_ERROR "The AppUserModelID must be dotted words of letters and digits, 128 at most: ${SONVELLA_APP_USER_MODEL_ID}")
endif()

# How the program is installed: the publisher shown by the systems' program lists, the Linux
# application id (desktop entry, icon and AppStream names), the Debian package, and the
# release date the AppStream file gives for this version.
set(SONVELLA_PUBLISHER "Sonvella Rarodo" CACHE STRING "Publisher in the Windows program list and the Debian package")
set(SONVELLA_CONTACT "radio@sonvellararodo.it" CACHE STRING "Address of the package maintainer")
set(SONVELLA_APP_ID "it.sonvellararodo.SonvellaRarodo" CACHE STRING "Linux application id (reverse domain)")
set(SONVELLA_PACKAGE_NAME "sonvella-rarodo" CACHE STRING "Debian package name")
set(SONVELLA_RELEASE_DATE "2026-12-19" CACHE STRING "Release date of this version (YYYY-MM-DD)")
# The Windows version block's copyright notice: the release's year and the publisher.
string(SUBSTRING "${SONVELLA_RELEASE_DATE}" 0 4 SONVELLA_RELEASE_YEAR)
set(SONVELLA_COPYRIGHT "© ${SONVELLA_RELEASE_YEAR} ${SONVELLA_PUBLISHER}")
