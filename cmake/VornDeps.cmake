# Third-party packages found once for the whole tree (Debian 12 packages, see deps/apt.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(tl-expected CONFIG QUIET)
if(NOT TARGET tl::expected)
  add_library(tl::expected INTERFACE IMPORTED)
endif()
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
# jemalloc (libjemalloc-dev): the allocator of the node program (vornd/cmd/allocator.cpp). The
# sanitizer and fuzz builds do without it: the sanitizers replace the allocator themselves.
if(NOT VORN_SANITIZE AND NOT VORN_FUZZ)
  pkg_check_modules(jemalloc REQUIRED IMPORTED_TARGET jemalloc)
endif()

# gRPC and protocol buffers (libgrpc++-dev, libprotobuf-dev, protobuf-compiler, protobuf-compiler-grpc).
# Found once here; vorn_protoc() below generates code into the build tree's gen/ folder.
if(NOT TARGET gRPC::grpc++)
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
endif()

# vorn_protoc(OUT_SRCS ROOT <dir> OUT_DIR <dir> PROTOS a.proto ... [GRPC a.proto ...])
# Compiles each proto (a path relative to ROOT, which is also its import path) into OUT_DIR,
# and also runs the gRPC plugin for the files listed under GRPC. Sets OUT_SRCS to the .cc files.
function(vorn_protoc out_srcs)
  cmake_parse_arguments(ARG "" "ROOT;OUT_DIR" "PROTOS;GRPC" ${ARGN})
  file(MAKE_DIRECTORY ${ARG_OUT_DIR})
  set(srcs)
  foreach(p IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(outs ${ARG_OUT_DIR}/${base}.pb.cc ${ARG_OUT_DIR}/${base}.pb.h)
    set(cmd_args --proto_path=${ARG_ROOT} --cpp_out=${ARG_OUT_DIR})
    set(deps ${ARG_ROOT}/${p} protobuf::protoc)
    if(p IN_LIST ARG_GRPC)
      list(APPEND outs ${ARG_OUT_DIR}/${base}.grpc.pb.cc ${ARG_OUT_DIR}/${base}.grpc.pb.h)
      list(APPEND cmd_args --grpc_out=${ARG_OUT_DIR} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      list(APPEND deps gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ARGS ${cmd_args} ${ARG_ROOT}/${p}
      DEPENDS ${deps}
      COMMENT "protoc ${p}")
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      endif()
    endforeach()
  endforeach()
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${srcs} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  set(${out_srcs} ${srcs} PARENT_SCOPE)
endfunction()

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
