# cmake -DBUILD=... -DWORK=... -DCONSUMER=... -DLEG=posix|win32 -DOBJDUMP=... [-DNM=...] [-DTOOLCHAIN=...]
#       -P check_package.cmake
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed (${code}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
step(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

set(so ${VERSION_MAJOR})
if(LEG STREQUAL "win32")
  set(expected bin/prnrelay.dll lib/libprnrelay.dll.a lib/prnrelay.def bin/prnrelay.exe)
  set(binaries bin/prnrelay.dll bin/prnrelay.exe)
  set(run wine)
  set(exe .exe)
else()
  set(expected lib/libprnrelay.so lib/libprnrelay.so.${so} lib/libprnplatform.so lib/libprnplatform.so.${so}
               bin/prnrelay lib/pkgconfig/prnrelay.pc include/prnrelay_win32.h include/prnrelay_job.h)
  set(binaries lib/libprnrelay.so.${so} lib/libprnplatform.so.${so} bin/prnrelay)
  set(run "")
  set(exe "")
endif()
foreach(f include/prnrelay.h include/prnrelay_types.h include/prnrelay_client.h include/prnrelay_protocol.h
          lib/libprnrelay_client.a lib/cmake/prnrelay/prnrelay-config.cmake
          lib/cmake/prnrelay/prnrelay-config-version.cmake ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

# What is installed is stripped: the debug information stays in the build tree.
foreach(f ${binaries})
  step(${OBJDUMP} -h ${prefix}/${f})
  if(step_output MATCHES "\\.debug_")
    message(FATAL_ERROR "${f} is installed with its debug sections")
  endif()
endforeach()

if(LEG STREQUAL "posix")
  # Versioned shared objects: an application records the major version.
  foreach(library prnrelay prnplatform)
    step(${OBJDUMP} -p ${prefix}/lib/lib${library}.so)
    if(NOT step_output MATCHES "SONAME +lib${library}\\.so\\.${so}\n")
      message(FATAL_ERROR "lib${library}.so has no SONAME lib${library}.so.${so}")
    endif()
  endforeach()
  # The platform library's C names are exactly the calls its header declares;
  # the rest is its internal C++ interface in namespace prn.
  file(READ ${prefix}/include/prnrelay_win32.h header)
  string(REGEX MATCHALL "WINAPI [A-Za-z0-9_]+\\(" declared "${header}")
  list(TRANSFORM declared REPLACE "WINAPI ([A-Za-z0-9_]+)\\(" "\\1")
  list(SORT declared)
  step(${NM} -D --defined-only ${prefix}/lib/libprnplatform.so)
  string(REGEX MATCHALL "[^\n]+" rows "${step_output}")
  set(exported "")
  foreach(row ${rows})
    if(row MATCHES "^[0-9a-fA-F]+ A PRNPLATFORM_")
      continue()  # the version nodes themselves
    endif()
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] ([^@]+)(@.*)?$" "\\1" name "${row}")
    if(name MATCHES "^_Z")
      if(NOT name MATCHES "^_Z(N[KVRO]*|TIN|TSN|TVN|ZN[KVRO]*)3prn")
        message(FATAL_ERROR "libprnplatform.so exports ${name}, which is not ours")
      endif()
      if(NOT row MATCHES "@PRNPLATFORM_PRIVATE$")
        message(FATAL_ERROR "internal ${name} is not in the PRNPLATFORM_PRIVATE version")
      endif()
    else()
      if(NOT row MATCHES "@@PRNPLATFORM_1$")
        message(FATAL_ERROR "${name} is not exported as PRNPLATFORM_1: ${row}")
      endif()
      list(APPEND exported ${name})
    endif()
  endforeach()
  list(SORT exported)
  if(NOT exported STREQUAL declared)
    message(FATAL_ERROR "libprnplatform.so exports '${exported}' but prnrelay_win32.h declares '${declared}'")
  endif()
  # The relay and the application meet in one pipe namespace of their own.
  file(MAKE_DIRECTORY ${WORK}/runtime)
  file(CHMOD ${WORK}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{PRNRELAY_RUNTIME_DIR} ${WORK}/runtime)
  set(ENV{PRNRELAY_REGISTRY} ${WORK}/registry.db)
endif()

# The consumer, configured as its developer would, with the same compilers.
set(args -S ${CONSUMER} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
         -Dprnrelay_DIR=${prefix}/lib/cmake/prnrelay)
# A sanitizer build's library needs its runtime in the application too.
set(sanitize "")
if(SANITIZE STREQUAL "address")
  set(sanitize -fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  set(sanitize -fsanitize=thread)
endif()
if(sanitize)
  list(APPEND args "-DCMAKE_C_FLAGS=${sanitize}" "-DCMAKE_CXX_FLAGS=${sanitize}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize}")
endif()
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND args -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
endif()
step(${CMAKE_COMMAND} ${args})
step(${CMAKE_COMMAND} --build ${WORK}/build)

# Paths as the application sees them: under Wine the Unix root is drive Z:.
function(native_path out path)
  if(LEG STREQUAL "win32")
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
native_path(tool ${prefix}/bin/prnrelay${exe})

# Runs a receiver: its window gets kinds 1, 7 and 8 from `prnrelay send`.
function(receive label program)
  string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 token)
  set(dir ${WORK}/${label})
  file(MAKE_DIRECTORY ${dir})
  native_path(shown_dir ${dir})
  # Wine's helper processes keep inherited output open: collect it in a file.
  execute_process(COMMAND ${run} ${program} ${tool} "\\\\.\\pipe\\prnpkg-${token}" ${shown_dir}
                  RESULT_VARIABLE code OUTPUT_FILE ${dir}/out ERROR_FILE ${dir}/err TIMEOUT 240)
  file(READ ${dir}/out out)
  file(READ ${dir}/err err)
  if(NOT code EQUAL 0 OR NOT out MATCHES "receiver: kinds 1, 7 and 8 received")
    message(FATAL_ERROR "${label} exited with ${code}: ${out}\n${err}")
  endif()
endfunction()
receive(find_package ${WORK}/build/receiver${exe})
# The same records from a driver-side C program on the installed client library.
set(sending_tool ${tool})
native_path(tool ${WORK}/build/driver${exe})
receive(client_library ${WORK}/build/receiver${exe})
set(tool ${sending_tool})

execute_process(COMMAND ${run} ${WORK}/build/consumer_cxx${exe} RESULT_VARIABLE code
                OUTPUT_FILE ${WORK}/consumer_cxx.out ERROR_FILE ${WORK}/consumer_cxx.err)
file(READ ${WORK}/consumer_cxx.out out)
if(NOT code EQUAL 0 OR NOT out MATCHES "prnrelay answers")
  message(FATAL_ERROR "consumer_cxx exited with ${code}: ${out}")
endif()
# The installed tool runs from its new place.
execute_process(COMMAND ${run} ${prefix}/bin/prnrelay${exe} --version RESULT_VARIABLE code
                OUTPUT_FILE ${WORK}/tool.out ERROR_FILE ${WORK}/tool.err)
file(READ ${WORK}/tool.out out)
if(NOT code EQUAL 0 OR NOT out MATCHES "^prnrelay ")
  message(FATAL_ERROR "the installed tool answered ${code}: ${out}")
endif()

# Natively the same application through pkg-config, as strict C89.
if(LEG STREQUAL "posix")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  step(${PKG_CONFIG} --cflags --libs prnrelay)
  separate_arguments(flags UNIX_COMMAND "${step_output}")
  step(${CC} -std=c89 -pedantic-errors -Wall -Wextra -Werror ${sanitize} -I${CONSUMER} -I${CONSUMER}/posix
       ${CONSUMER}/receiver.c ${CONSUMER}/posix/leg.c ${flags} -o ${WORK}/receiver_pc)
  receive(pkg_config ${WORK}/receiver_pc)
endif()
message(STATUS "package: installed, consumed and run")
