# The private CUPS scheduler shared by the Cups* suites: one scheduler per test
# run, started before the first of them and stopped after the last. Its
# address goes to the file that TALLYRA_TEST_CUPS_ADDRESS_FILE names in every
# test's environment. The scheduler also ends when ctest itself ends early
# (--watch-parent), so an interrupted run leaves nothing running. It has a
# receipt monitor and a receipt backend of the tests' own, and a socket
# backend, so that tallyra-queue can switch the capture of raw jobs on its
# queues (tests/fixtures/queue-capture).
set(TALLYRA_PRIVATE_CUPSD ${CMAKE_SOURCE_DIR}/scripts/private-cupsd)
set(TALLYRA_PRIVATE_CUPSD_DIR ${TALLYRA_TEST_RUNTIME_DIR}/cupsd)

add_test(NAME private_cupsd.start
  COMMAND ${TALLYRA_PRIVATE_CUPSD} start ${TALLYRA_PRIVATE_CUPSD_DIR}
          --address-file ${TALLYRA_TEST_RUNTIME_DIR}/cupsd.address --watch-parent
          --monitor ${CMAKE_SOURCE_DIR}/tests/fixtures/queue-capture/tallyra-receipt-monitor
          --backend tallyra=${CMAKE_SOURCE_DIR}/tests/fixtures/queue-capture/stand-in-backend
          --backend socket=${CMAKE_SOURCE_DIR}/tests/fixtures/queue-capture/stand-in-backend)
set_tests_properties(private_cupsd.start PROPERTIES
  FIXTURES_SETUP private_cupsd RESOURCE_LOCK private_cupsd TIMEOUT 60)

add_test(NAME private_cupsd.stop
  COMMAND ${TALLYRA_PRIVATE_CUPSD} stop ${TALLYRA_PRIVATE_CUPSD_DIR})
set_tests_properties(private_cupsd.stop PROPERTIES
  FIXTURES_CLEANUP private_cupsd RESOURCE_LOCK private_cupsd TIMEOUT 60)
