# Read by cpack: each package is built in a run of its own (scripts/package.sh), and its
# component names the program folder it installs into.
if(CPACK_COMPONENTS_ALL STREQUAL "tessarhost" OR CPACK_COMPONENTS_ALL STREQUAL "vrauploadmedia")
  set(CPACK_INSTALL_PREFIX /opt/${CPACK_COMPONENTS_ALL})
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/${CPACK_COMPONENTS_ALL})
else()
  message(FATAL_ERROR "Build one package a run: cpack -D CPACK_COMPONENTS_ALL=tessarhost "
                      "(or vrauploadmedia); scripts/package.sh builds both.")
endif()
