# Runs inside cpack after the files are staged and before the Debian package is made
# (CPACK_PRE_BUILD_SCRIPTS), with the package's own version, also one given with
# `cpack -D CPACK_PACKAGE_VERSION=...`.
#
# - conffiles: every file under /etc (kavra.conf among them), so an administrator's edit
#   survives upgrades and reinstalls, and dpkg removes them on purge only;
# - the Debian changelog, compressed as Debian wants it (gzip -9n, no name or time).
set(_stage "${CPACK_TEMPORARY_DIRECTORY}")

file(GLOB_RECURSE _etc LIST_DIRECTORIES false RELATIVE "${_stage}" "${_stage}/etc/*")
list(TRANSFORM _etc PREPEND "/")
list(SORT _etc)
list(JOIN _etc "\n" _text)
file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/conffiles" "${_text}\n")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_TOPLEVEL_DIRECTORY}/conffiles")

set(_changelog "${_stage}${CPACK_KAVRA_DOC_DIR}/changelog")
configure_file("${CPACK_KAVRA_CHANGELOG_IN}" "${_changelog}" @ONLY)
execute_process(COMMAND gzip -9nf "${_changelog}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
