# The fuzz targets' seeds in the normal test run: each fuzz/NAME.cpp is built
# a second time, with g++ and without libFuzzer, around the plain replay main
# of fuzz/replay/, and ctest runs it over fuzz/corpus/NAME/ (test
# fuzz.replay.NAME). A seed that breaks a target's oracle fails the run, in
# the debug build and the sanitizer build alike.
file(GLOB fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
foreach(src ${fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  set(target fuzz_replay_${name})
  add_executable(${target} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay/ReplayMain.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE ferryd_core tallyra_account)
  add_test(NAME fuzz.replay.${name}
    COMMAND ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz.replay.${name} PROPERTIES TIMEOUT 120)
endforeach()
# As in fuzz/CMakeLists.txt: the account file's check decrypts with the
# tests' own decryption, and the page image reading is the producer's.
if(TARGET fuzz_replay_account_file)
  target_sources(fuzz_replay_account_file PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/IndependentCipher.cpp)
  target_include_directories(fuzz_replay_account_file PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
endif()
if(TARGET fuzz_replay_raster_reading)
  target_link_libraries(fuzz_replay_raster_reading PRIVATE tallyra_producer)
endif()
target_link_libraries(fuzz_replay_escpos PRIVATE tallyra_escpos)
