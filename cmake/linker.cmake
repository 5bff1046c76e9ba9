# The linker of the Linux builds. Links are never cached, and GNU ld spends
# most of a sanitizer test program's link reading its line tables; mold (or
# else lld) links the same objects in a fraction of the CPU time. Whatever
# the compiler cannot use is skipped, so a machine without either links
# with its default linker as before. The Windows build keeps the mingw
# linker.
include(CheckLinkerFlag)
set(KELVARA_LINKER "auto" CACHE STRING "Linker of the Linux builds: auto (mold, else lld, else the default), mold, lld, gold, bfd or default")
if(NOT WIN32 AND NOT KELVARA_LINKER STREQUAL "default")
  if(KELVARA_LINKER STREQUAL "auto")
    set(kelvara_linkers mold lld)
  else()
    set(kelvara_linkers ${KELVARA_LINKER})
  endif()
  foreach(ld ${kelvara_linkers})
    check_linker_flag(CXX "-fuse-ld=${ld}" KELVARA_LINKS_WITH_${ld})
    if(KELVARA_LINKS_WITH_${ld})
      add_link_options(-fuse-ld=${ld})
      message(STATUS "Linking with ${ld}")
      break()
    endif()
  endforeach()
endif()
