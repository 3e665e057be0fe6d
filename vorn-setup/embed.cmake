# vorn_embed_files(<out_var> NAME <unique name> FILES <symbol> <path> [<symbol> <path> ...])
# Generates an assembly source that carries each file's bytes read-only, between the C symbols
# <name>_<symbol>_start and <name>_<symbol>_end; sets <out_var> to that source. The source is
# rebuilt whenever one of the files changes.
enable_language(ASM)
function(vorn_embed_files out_var)
  cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embed.S)
  set(body "")
  set(deps "")
  list(LENGTH ARG_FILES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_FILES ${i} sym)
    list(GET ARG_FILES ${j} path)
    string(APPEND body
      "  .global ${ARG_NAME}_${sym}_start\n  .global ${ARG_NAME}_${sym}_end\n  .balign 16\n"
      "${ARG_NAME}_${sym}_start:\n  .incbin \"${path}\"\n${ARG_NAME}_${sym}_end:\n  .byte 0\n")
    list(APPEND deps ${path})
  endforeach()
  file(GENERATE OUTPUT ${asm} CONTENT "  .section .rodata\n${body}  .section .note.GNU-stack,\"\",@progbits\n")
  set_source_files_properties(${asm} PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${deps}")
  set(${out_var} ${asm} PARENT_SCOPE)
endfunction()

# vorn_setup_bundle(<target> DAEMON <file> DAEMON_DEPENDS <target> VERSION <version>)
# Adds to an executable the files the installer carries: the daemon program and the end-user
# agreement under "data/windows", and the packaged version.
function(vorn_setup_bundle target)
  cmake_parse_arguments(ARG "" "DAEMON;DAEMON_DEPENDS;VERSION" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle)
  set(daemon_copy ${dir}/vornd)
  add_custom_command(OUTPUT ${daemon_copy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_DAEMON} ${daemon_copy}
    DEPENDS ${ARG_DAEMON_DEPENDS} ${ARG_DAEMON}
    COMMENT "bundle the daemon into ${target}")
  string(MAKE_C_IDENTIFIER ${target} name)
  vorn_embed_files(asm NAME ${name} FILES daemon ${daemon_copy} eula ${CMAKE_SOURCE_DIR}/vorn-setup/installer/data/vorn-eula.pdf)
  set(reg ${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle.cpp)
  file(GENERATE OUTPUT ${reg} CONTENT
"// Generated: registers the files ${target} carries.
#include \"vorn-setup/installer/installer.h\"
extern \"C\" const unsigned char ${name}_daemon_start[], ${name}_daemon_end[], ${name}_eula_start[], ${name}_eula_end[];
namespace {
struct registrar {
  registrar() {
    vorn::installer::SetEmbeddedFiles(
        {{\"data/windows/vornd\", ${name}_daemon_start, static_cast<size_t>(${name}_daemon_end - ${name}_daemon_start)},
         {\"data/windows/vorn-eula.pdf\", ${name}_eula_start, static_cast<size_t>(${name}_eula_end - ${name}_eula_start)}},
        \"${ARG_VERSION}\");
  }
} registered;
}  // namespace
")
  add_custom_target(${target}_bundle_files DEPENDS ${daemon_copy})
  target_sources(${target} PRIVATE ${asm} ${reg})
  add_dependencies(${target} ${target}_bundle_files)
endfunction()

# vorn_setup_sign(<target>)
# Writes "<program>.sig" beside the built program after every link: the raw Ed25519 signature of
# its bytes, made with the build signing key kept in the build folder (vorn-build-signing.pem).
find_program(VORN_OPENSSL_PROGRAM openssl REQUIRED)
set(VORN_SETUP_SIGNING_KEY ${CMAKE_BINARY_DIR}/vorn-build-signing.pem)
function(vorn_setup_sign target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOPENSSL=${VORN_OPENSSL_PROGRAM} -DKEY=${VORN_SETUP_SIGNING_KEY}
            -DFILE=$<TARGET_FILE:${target}> -P ${CMAKE_SOURCE_DIR}/vorn-setup/sign.cmake
    COMMENT "sign ${target}"
    VERBATIM)
endfunction()

# vorn_setup_program_key(<out_var>)
# Makes the build signing key when the build is configured (if there is none yet) and generates a
# source defining vorn::installer::kProgramKey, the key's raw 32-byte public half, with which the
# installer checks "<program>.sig" beside its own program file. Sets <out_var> to that source.
function(vorn_setup_program_key out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DOPENSSL=${VORN_OPENSSL_PROGRAM} -DKEY=${VORN_SETUP_SIGNING_KEY}
                          -P ${CMAKE_SOURCE_DIR}/vorn-setup/sign.cmake
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot make the build signing key ${VORN_SETUP_SIGNING_KEY}")
  endif()
  set(der ${CMAKE_CURRENT_BINARY_DIR}/program_key.der)
  execute_process(COMMAND ${VORN_OPENSSL_PROGRAM} pkey -in ${VORN_SETUP_SIGNING_KEY} -pubout -outform DER -out ${der}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the public half of ${VORN_SETUP_SIGNING_KEY}: ${err}")
  endif()
  # An Ed25519 public key in DER is a 12-byte header followed by the 32 raw key bytes.
  file(READ ${der} hex HEX)
  string(LENGTH "${hex}" n)
  if(NOT n EQUAL 88)
    message(FATAL_ERROR "${VORN_SETUP_SIGNING_KEY} is not an Ed25519 key")
  endif()
  string(SUBSTRING "${hex}" 24 64 raw)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${raw}")
  set(src ${CMAKE_CURRENT_BINARY_DIR}/program_key.cpp)
  file(WRITE ${src}.new "// Generated when the build is configured: the public half of the build signing key.\n"
       "namespace vorn::installer {\nextern const unsigned char kProgramKey[32];\n"
       "const unsigned char kProgramKey[32] = {${bytes}};\n}  // namespace vorn::installer\n")
  configure_file(${src}.new ${src} COPYONLY)
  set(${out_var} ${src} PARENT_SCOPE)
endfunction()
