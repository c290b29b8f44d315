# The host and its tests under sanitizers (the linux-asan and linux-tsan presets):
#   address  AddressSanitizer with its leak checker, and UndefinedBehaviorSanitizer; every report fatal
#   thread   ThreadSanitizer
set(SONVELLA_SANITIZE "" CACHE STRING "Sanitizers to build with: address, thread, or empty for none")
if(SONVELLA_SANITIZE STREQUAL "address")
  # No vptr check: WebKitGTK is built without type information, and the check aborts inside it.
  set(_sv_sanitize -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(SONVELLA_SANITIZE STREQUAL "thread")
  set(_sv_sanitize -fsanitize=thread)
elseif(NOT SONVELLA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SONVELLA_SANITIZE is address, thread or empty, not ${SONVELLA_SANITIZE}")
endif()
if(_sv_sanitize)
  add_compile_options(${_sv_sanitize} -fno-omit-frame-pointer -g)
  add_link_options(${_sv_sanitize})
endif()
