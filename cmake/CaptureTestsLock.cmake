# Included by ctest after test_cfg's tests are discovered. The capture and
# remote-command tests start stand-ins that run, if only for the moment of
# their start, under the name tcpdump, and a capture refuses to start while
# any process of that name runs on the machine: those tests take turns.
foreach(t IN LISTS test_cfg_TESTS)
  if(t MATCHES "^(RemoteCommandTest|PacketCapture)\\.")
    set_tests_properties("${t}" PROPERTIES RESOURCE_LOCK process-named-tcpdump)
  endif()
endforeach()
