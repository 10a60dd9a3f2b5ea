# packaging.cmake -- release packages through CPack: three Debian packages built from the
# install components (runtime, dev, tools), named and described as Debian's policy expects
# for a shared library.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel developers")
set(CPACK_PACKAGE_CONTACT "Quorvel developers <developers@quorvel.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack puts the package summary before every component's description unless it is CPack's
# own default; each description below starts with its package's synopsis instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME quorvel-${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvel.invalid/")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(quorvel_deb_version "${PROJECT_VERSION}-1")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "pixel and mask arithmetic for medical imaging hosts (library)
Quorvel renders CT/MR slices through a grey window with coloured label
overlays, blends annotation overlays, edits segmentation masks and measures
the volume of what is marked, in eight C operations with results fixed to
the bit. This package holds the shared library.")
# ldconfig runs through its trigger, as Debian's policy asks of a shared library, and only so:
# the postinst and postrm scripts that CPack writes to call it as well are taken out again by
# scripts/release. A symbols file lists the eight operations with the version that brought them.
file(WRITE ${CMAKE_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
set(quorvel_symbols "libQuorvel.so.${PROJECT_VERSION_MAJOR} libquorvel${PROJECT_VERSION_MAJOR} #MINVER#\n")
string(APPEND quorvel_symbols "* Build-Depends-Package: libquorvel-dev\n")
foreach(name IN LISTS QUORVEL_EXPORTS)
  string(APPEND quorvel_symbols " ${name}@Base 1.0.0\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/deb-runtime/symbols "${quorvel_symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-runtime/triggers
    ${CMAKE_BINARY_DIR}/deb-runtime/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorvel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquorvel${PROJECT_VERSION_MAJOR} (= ${quorvel_deb_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "pixel and mask arithmetic for medical imaging hosts (development files)
Quorvel renders CT/MR slices through a grey window with coloured label
overlays, blends annotation overlays, edits segmentation masks and measures
the volume of what is marked. This package holds the C header, the CMake
package Quorvel::Quorvel and quorvel.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# The library comes from this build, not from an installed package: the tools' dependency
# on it is stated below, and dpkg-shlibdeps is told where it lies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquorvel${PROJECT_VERSION_MAJOR} (= ${quorvel_deb_version}), fonts-dejavu-core")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "render, edit and measure NIfTI label volumes with Quorvel
The quorvel command renders slices and mosaics with label colours and
outlines, measures every label of a label map in one pass, captures
painting back to masks, unites and composes masks, and serves a browser
viewer on 127.0.0.1 to paint and measure a mask.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quorvel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libquorvel${PROJECT_VERSION_MAJOR} (= ${quorvel_deb_version}), python3 (>= 3.9), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-nibabel")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-tqdm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "pixel and mask arithmetic for medical imaging hosts (Python 3)
Quorvel renders CT/MR slices through a grey window with coloured label
overlays, edits segmentation masks and measures the volume of what is
marked. This package holds the Python 3 module quorvel: the operations on
numpy arrays and on NIfTI images (paths, nibabel images), every figure in
the rows of the quorvel tool's machine schema, and the cohort runner
(python3 -m quorvel.cohort) for Dask clusters.")

# Each package's copyright, the project's changelog, and the Debian changelog of the
# release, dated from the commit (SOURCE_DATE_EPOCH) so that two builds agree.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(quorvel_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE quorvel_epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorvel_git ERROR_QUIET)
  if(NOT quorvel_git EQUAL 0 OR quorvel_epoch STREQUAL "")
    set(quorvel_epoch 0)
  endif()
endif()
find_program(QUORVEL_DATE date REQUIRED)
execute_process(COMMAND ${QUORVEL_DATE} -u -R -d @${quorvel_epoch} OUTPUT_VARIABLE quorvel_date
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(QUORVEL_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${CMAKE_BINARY_DIR}/copyright @ONLY)
set(quorvel_docs)
foreach(component runtime dev tools python)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(directory ${CMAKE_BINARY_DIR}/deb-${component})
  file(WRITE ${directory}/changelog.Debian
       "quorvel (${quorvel_deb_version}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}; the changes are in changelog.gz beside this file.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${quorvel_date}\n")
  foreach(name changelog changelog.Debian)
    set(source ${directory}/${name})
    if(name STREQUAL changelog)
      set(source ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
    endif()
    add_custom_command(OUTPUT ${directory}/${name}.gz
      COMMAND ${QUORVEL_GZIP} -9 -n -c ${source} > ${directory}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND quorvel_docs ${directory}/${name}.gz)
    install(FILES ${directory}/${name}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(quorvel_package_docs ALL DEPENDS ${quorvel_docs})

include(CPack)
