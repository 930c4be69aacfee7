# Build step: makes the seed image of data/state.db with the sqlite3 tool
# from SQL, then the C++ source that carries it as quoted Base64 lines with
# its SHA-256 beside it.
#   cmake -DSQLITE3=<tool> -DSQL=<script> -DIMAGE=<db out> -DSOURCE=<cpp out> -P slot_seed.cmake
file(REMOVE ${IMAGE} ${IMAGE}-journal)
execute_process(COMMAND ${SQLITE3} -init /dev/null -batch -bail ${IMAGE} INPUT_FILE ${SQL} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sqlite3 failed (${rc}): ${err}")
endif()
file(SIZE ${IMAGE} size)
if(NOT size EQUAL 8192)
  message(FATAL_ERROR "the slot seed is ${size} bytes, not 8192")
endif()
file(SHA256 ${IMAGE} digest)
execute_process(COMMAND base64 -w 76 ${IMAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE b64 ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed (${rc}): ${err}")
endif()
string(STRIP "${b64}" b64)
string(REPLACE "\n" "\"\n    \"" quoted "${b64}")
file(WRITE ${SOURCE}.tmp "// Made by helper/install/slot_seed.cmake from helper/install/slot_seed.sql.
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
