# Build identity stamped into the agent: the release number comes from the
# project version, the build number from BUILD_NUMBER (CI) or "0", the VCS
# id from git, the build time from the moment of configuration.
set(STAMP_VERSION ${PROJECT_VERSION})
if(DEFINED ENV{BUILD_NUMBER} AND NOT "$ENV{BUILD_NUMBER}" STREQUAL "")
  set(STAMP_BUILD_ID $ENV{BUILD_NUMBER})
else()
  set(STAMP_BUILD_ID 0)
endif()
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE STAMP_VCS_ID OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0 OR STAMP_VCS_ID STREQUAL "")
  set(STAMP_VCS_ID unknown)
endif()
string(TIMESTAMP STAMP_BUILD_TIME "%Y%m%d.%H:%M:%S" UTC)
