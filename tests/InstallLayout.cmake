# `cmake --install` of the build into a scratch prefix, as a packager or a user does
# it: the program folder under lib/qrx with its programs stripped of their debug
# information, the programs a user starts linked from bin/, nothing the programs write
# at run time. Run as: cmake -DBUILD=<build folder> -DPREFIX=<scratch> -P InstallLayout.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE failed
                OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()

set(folder "${PREFIX}/lib/qrx")
foreach(program Tarvoset QRXRunDocument App/RunEngine/TarvosetRunEngine App/RunEngine/QRXCPUBench
                App/RunEngine/QRXRAMBench App/RunEngine/MOXEN App/RunEngine/QRXDriveBench
                App/RunEngine/QRXGPUStats App/RunEngine/KALVOR WebService/QRXWebService
                GameServer/QRXGameServer)
  if(NOT EXISTS "${folder}/${program}")
    message(FATAL_ERROR "${program} not installed")
  endif()
  execute_process(COMMAND readelf -S "${folder}/${program}" OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.debug_info" OR sections MATCHES "\\.symtab")
    message(FATAL_ERROR "${program} installed with its debug information")
  endif()
endforeach()
foreach(program Tarvoset TarvosetRunEngine QRXRunDocument QRXWebService QRXGameServer)
  file(REAL_PATH "${PREFIX}/bin/${program}" target)
  get_filename_component(name "${target}" NAME)
  if(NOT IS_SYMLINK "${PREFIX}/bin/${program}" OR NOT EXISTS "${target}" OR NOT name STREQUAL program
     OR NOT target MATCHES "^${folder}/")
    message(FATAL_ERROR "bin/${program} does not lead into the program folder")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/QRXRunDocument" --help OUTPUT_VARIABLE usage RESULT_VARIABLE failed)
if(failed OR NOT usage MATCHES "^usage: QRXRunDocument")
  message(FATAL_ERROR "bin/QRXRunDocument does not run: ${usage}")
endif()
foreach(data Media/QRX/wbank.xwb Media/QRX/QRXD1.dat App/RoadVS.glsl)
  if(NOT EXISTS "${folder}/${data}")
    message(FATAL_ERROR "${data} not installed")
  endif()
endforeach()
foreach(runtime User WebService/Data App/RunEngine/rawresults.dat)
  if(EXISTS "${folder}/${runtime}")
    message(FATAL_ERROR "${runtime} was installed")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
