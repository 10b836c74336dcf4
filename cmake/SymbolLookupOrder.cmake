# The dynamic loader resolves each symbol reference by walking the process's
# search list (the program, then its needed libraries breadth first) until an
# object defines it. With some 200 libraries loaded before main, most of the
# loader's time goes on that walk, and most of the walk on the references of
# a few libraries deep in the list: a speech voice of the web engine that
# refers to its own data by name, the JavaScript engine, the C and C++
# runtimes, OpenSSL, libepoxy, SQLite, libyuv, GnuTLS, Nettle and ALSA.
#
# qxr_lookup_first(TARGET) names these libraries first among TARGET's needed
# libraries, so their lookups end near the head of the list. The process
# loads every one of them anyway, so the set of libraries and the load work
# stay the same. The order among them keeps the order the libraries had
# before (a later one may define what an earlier one defines), so every
# symbol is still bound to the same definition; the test
# symbol_lookup_order checks that over every dynamic symbol.
#
# A library is taken only where the libraries the program links already load
# it. If one of them is missing, no library is moved.
set(QXR_LOOKUP_FIRST
    libflite_cmu_time_awb.so.1 libc.so.6 libstdc++.so.6 libspdlog.so.1.10
    libjavascriptcoregtk-4.1.so.0 libcrypto.so.3 libepoxy.so.0 libsqlite3.so.0
    libglib-2.0.so.0 libyuv.so.0 libgnutls.so.30 libnettle.so.8 libasound.so.2)

function(qxr_lookup_first target)
  # A sanitizer's runtime must come first of all.
  if(QXR_SANITIZE OR QXR_SANITIZE_THREAD)
    return()
  endif()
  find_program(QXR_LDD ldd)
  get_target_property(spdlog_file spdlog::spdlog LOCATION)
  set(loaded "")
  foreach(library ${WEBKIT_LINK_LIBRARIES} ${CURL_LIBRARIES} ${spdlog_file})
    if(NOT QXR_LDD OR NOT EXISTS "${library}")
      continue()
    endif()
    execute_process(COMMAND ${QXR_LDD} ${library} OUTPUT_VARIABLE listed ERROR_QUIET)
    string(APPEND loaded "${listed}")
  endforeach()
  get_filename_component(spdlog_name "${spdlog_file}" NAME)
  set(paths "")
  foreach(soname ${QXR_LOOKUP_FIRST})
    string(REPLACE "." "\\." pattern "${soname}")
    string(REPLACE "+" "\\+" pattern "${pattern}")
    if(loaded MATCHES "[\t ]${pattern} => ([^ \t\n]+)")
      list(APPEND paths "${CMAKE_MATCH_1}")
    elseif(spdlog_name MATCHES "^${pattern}")
      list(APPEND paths "${spdlog_file}")
    else()
      message(STATUS "${target}: ${soname} is not loaded by its libraries; no library named first")
      return()
    endif()
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${paths}
                      "LINKER:--pop-state")
  set_property(TARGET ${target} PROPERTY QXR_LOOKUP_FIRST_FILES "${paths}")
endfunction()
