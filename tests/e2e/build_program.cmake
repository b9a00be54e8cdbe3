# Configures and builds the program for the demo origin, beside the tree that tests it:
#   cmake -DSOURCE_DIR=... -DTREE=... -DSTATE=... -DPORT=... -DPYTHON=... -DBUILD_TYPE=... -DSANITIZE=...
#         -DGENERATOR=... -P build_program.cmake
# The program's application URL is https://127.0.0.1:PORT and it trusts the certificate of the demo origin
# whose state folder is STATE (made here when it is missing). It asks the same origin for its update manifest
# (https://127.0.0.1:PORT/updates/...) and checks update signatures against the origin's update key.
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/tools/demo-origin/demo_origin.py --state ${STATE} --certificate-only
                RESULT_VARIABLE result OUTPUT_VARIABLE origin_output)
if(result)
  message(FATAL_ERROR "the demo origin could not make its certificate and update key")
endif()
if(NOT origin_output MATCHES "update public key: ([A-Za-z0-9+/=]+)")
  message(FATAL_ERROR "the demo origin gave no update public key")
endif()
set(update_pubkey ${CMAKE_MATCH_1})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DVELMORA_SANITIZE=${SANITIZE} -DVELMORA_BUILD_TESTS=OFF
                        -DVELMORA_APP_URL=https://127.0.0.1:${PORT} -DVELMORA_TRUSTED_CERT=${STATE}/cert.pem
                        -DVELMORA_UPDATE_HOST=127.0.0.1:${PORT} -DVELMORA_UPDATE_PATH=updates
                        -DVELMORA_UPDATE_PUBKEY=${update_pubkey}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "configuring ${TREE} failed")
endif()
# Three compile jobs: what the test asks CTest for (its PROCESSORS).
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target velmora --parallel 3 RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building the program in ${TREE} failed")
endif()
