# Package layout of the server's program folder, run by CPack after the folder is installed
# into DESTDIR: the configuration moves to /etc/opt/tessarhost, the folders that change at run
# time become links into /var/opt/tessarhost (the maintainer script creates their targets).
set(root "$ENV{DESTDIR}")
if(root STREQUAL "" OR root STREQUAL "/")
  message(FATAL_ERROR "The package layout is only made inside a DESTDIR (scripts/package.sh).")
endif()
set(opt "${root}/opt/tessarhost")
set(etc "${root}/etc/opt/tessarhost")
if(NOT IS_DIRECTORY "${opt}/conf" OR IS_SYMLINK "${opt}/conf")
  message(FATAL_ERROR "${opt}/conf is not the installed configuration folder")
endif()
file(MAKE_DIRECTORY "${root}/etc/opt")
file(REMOVE_RECURSE "${etc}")
file(RENAME "${opt}/conf" "${etc}")
# Only the templates ship: "tessarhost -install" renders these two from them.
file(REMOVE "${etc}/httpd.conf" "${etc}/data.ini")
file(CREATE_LINK /etc/opt/tessarhost "${opt}/conf" SYMBOLIC)
# The database (and its temporary and file-exchange folders), the cache server's folder, the
# logs, the user files, and the lock and database copy of backup and restore.
foreach(name data data.tmp dbfiles cache logs resources state)
  file(REMOVE_RECURSE "${opt}/${name}")
  file(CREATE_LINK "/var/opt/tessarhost/${name}" "${opt}/${name}" SYMBOLIC)
endforeach()
file(MAKE_DIRECTORY "${root}/usr/bin")
file(CREATE_LINK /opt/tessarhost/tessarhost "${root}/usr/bin/tessarhost" SYMBOLIC)
