# cmake -DBUILD=... -DWORK=... -DCONSUMER=... -DLEG=posix|win32 [-DTOOLCHAIN=...] -P check_package.cmake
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

if(LEG STREQUAL "win32")
  set(expected bin/prnrelay.dll lib/libprnrelay.dll.a bin/prnrelay.exe)
  set(run wine)
  set(exe .exe)
else()
  set(expected lib/libprnrelay.so lib/libprnplatform.so bin/prnrelay lib/pkgconfig/prnrelay.pc)
  set(run "")
  set(exe "")
endif()
foreach(f include/prnrelay.h lib/cmake/prnrelay/prnrelay-config.cmake
          lib/cmake/prnrelay/prnrelay-config-version.cmake ${expected})
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

# The consumer, configured as its developer would, with the same compilers.
set(args -S ${CONSUMER} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
         -Dprnrelay_DIR=${prefix}/lib/cmake/prnrelay)
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
else()
  list(APPEND args -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
endif()
step(${CMAKE_COMMAND} ${args})
step(${CMAKE_COMMAND} --build ${WORK}/build)
foreach(app consumer consumer_cxx)
  # Wine's helper processes keep inherited output open: collect it in a file.
  execute_process(COMMAND ${run} ${WORK}/build/${app}${exe} RESULT_VARIABLE code
                  OUTPUT_FILE ${WORK}/${app}.out ERROR_FILE ${WORK}/${app}.err)
  file(READ ${WORK}/${app}.out out)
  if(NOT code EQUAL 0 OR NOT out MATCHES "prnrelay answers")
    message(FATAL_ERROR "${app} exited with ${code}: ${out}")
  endif()
endforeach()
# The installed tool runs from its new place.
execute_process(COMMAND ${run} ${prefix}/bin/prnrelay${exe} --version RESULT_VARIABLE code
                OUTPUT_FILE ${WORK}/tool.out ERROR_FILE ${WORK}/tool.err)
file(READ ${WORK}/tool.out out)
if(NOT code EQUAL 0 OR NOT out MATCHES "^prnrelay ")
  message(FATAL_ERROR "the installed tool answered ${code}: ${out}")
endif()

# Natively the same application through pkg-config.
if(LEG STREQUAL "posix")
  find_program(PKG_CONFIG pkg-config)
  if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    step(${PKG_CONFIG} --cflags --libs prnrelay)
    separate_arguments(flags UNIX_COMMAND "${step_output}")
    step(${CC} ${CONSUMER}/main.c ${flags} -o ${WORK}/consumer_pc)
    step(${WORK}/consumer_pc)
  endif()
endif()
message(STATUS "package: installed, consumed and run")
