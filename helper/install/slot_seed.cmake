# Build step: makes the seed image of data/state.db with the maker (the slot
# row's own definition in the core), checks it against the published
# SHA-256, then writes the C++ source that carries it as quoted Base64 lines
# with that digest beside it. The image the helper ships never changes by
# accident: a different image fails the build.
#   cmake -DMAKER=<make_slot_seed> -DEXPECTED=<sha256 file> -DIMAGE=<db out> -DSOURCE=<cpp out> -P slot_seed.cmake
file(REMOVE ${IMAGE} ${IMAGE}-journal)
execute_process(COMMAND ${MAKER} ${IMAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_slot_seed failed (${rc}): ${err}")
endif()
file(SIZE ${IMAGE} size)
if(NOT size EQUAL 8192)
  message(FATAL_ERROR "the slot seed is ${size} bytes, not 8192")
endif()
file(SHA256 ${IMAGE} digest)
file(READ ${EXPECTED} expected)
string(STRIP "${expected}" expected)
if(NOT digest STREQUAL expected)
  message(FATAL_ERROR "the slot seed's SHA-256 is ${digest}, not the published ${expected} (${EXPECTED})")
endif()
execute_process(COMMAND base64 -w 76 ${IMAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE b64 ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed (${rc}): ${err}")
endif()
string(STRIP "${b64}" b64)
string(REPLACE "\n" "\"\n    \"" quoted "${b64}")
file(WRITE ${SOURCE}.tmp "// Made by helper/install/slot_seed.cmake with helper/install/make_slot_seed.cpp.
#include \"install/state_seed.hpp\"

namespace zorvik::lumbra {

const SlotSeed& SlotSeed::bundled() {
  static const SlotSeed seed{
      R\"seed(
    \"${quoted}\"
)seed\",
      \"${digest}\"};
  return seed;
}

}  // namespace zorvik::lumbra
")
file(COPY_FILE ${SOURCE}.tmp ${SOURCE} ONLY_IF_DIFFERENT)
file(REMOVE ${SOURCE}.tmp)
