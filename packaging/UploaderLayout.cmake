# Package layout of the uploader: the program on the search path.
set(root "$ENV{DESTDIR}")
if(root STREQUAL "" OR root STREQUAL "/")
  message(FATAL_ERROR "The package layout is only made inside a DESTDIR (scripts/package.sh).")
endif()
file(MAKE_DIRECTORY "${root}/usr/bin")
file(CREATE_LINK /opt/vrauploadmedia/vrauploadmedia "${root}/usr/bin/vrauploadmedia" SYMBOLIC)
