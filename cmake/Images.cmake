# data.bin beside the executables, and sample update images for the emulator.
set(ZUNO_SAMPLES_DIR ${CMAKE_BINARY_DIR}/samples)
set(ZUNO_IMAGES
  ${CMAKE_BINARY_DIR}/bin/data.bin
  ${ZUNO_SAMPLES_DIR}/update-newer.bin
  ${ZUNO_SAMPLES_DIR}/update-equal.bin
  ${ZUNO_SAMPLES_DIR}/update-older.bin)
add_custom_command(
  OUTPUT ${ZUNO_IMAGES}
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/make_images.sh $<TARGET_FILE:zuno-adapter-emulator>
          $<TARGET_FILE:zuno> ${CMAKE_BINARY_DIR}/bin ${ZUNO_SAMPLES_DIR}
  DEPENDS zuno-adapter-emulator zuno ${PROJECT_SOURCE_DIR}/cmake/make_images.sh
  COMMENT "Building data.bin and the sample update images")
add_custom_target(zuno_images ALL DEPENDS ${ZUNO_IMAGES})
