# sign.cmake — writes <FILE>.sig, the raw Ed25519 signature of FILE's bytes (the form the release
# files carry), with the build's signing key KEY. Without FILE it only makes the key (readable by
# its owner only) when there is none yet: the build does that when it is configured, because the
# installer carries the key's public half and checks its own program file against it.
#   cmake -DOPENSSL=<openssl program> -DKEY=<key.pem> [-DFILE=<program>] -P sign.cmake
if(FILE AND NOT EXISTS "${KEY}")
  message(FATAL_ERROR "the build signing key ${KEY} is missing: configure the build again")
endif()
if(NOT EXISTS "${KEY}")
  execute_process(COMMAND "${OPENSSL}" genpkey -algorithm ed25519 -out "${KEY}.tmp"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE "${KEY}.tmp")
    message(FATAL_ERROR "cannot make the build signing key ${KEY}: ${err}")
  endif()
  file(CHMOD "${KEY}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${KEY}.tmp" "${KEY}")
endif()
if(NOT FILE)
  return()
endif()
execute_process(COMMAND "${OPENSSL}" pkeyutl -sign -rawin -inkey "${KEY}" -in "${FILE}" -out "${FILE}.sig.tmp"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${FILE}.sig.tmp")
  message(FATAL_ERROR "cannot sign ${FILE}: ${err}")
endif()
file(RENAME "${FILE}.sig.tmp" "${FILE}.sig")
