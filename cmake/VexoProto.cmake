# Protobuf schemas, compiled by the build with Debian's protoc for the lite
# runtime.
#
# vexo_proto_sources(<target> PROTOS <file.proto> ...)
# Runs protoc on each schema (paths relative to the current source folder)
# with src/ as the import root, so the generated files land under
# <build>/gen/ at the schema's own path: a schema at
# src/kernel/modules/net-agent/protocol/accesshub.proto is included as
# "kernel/modules/net-agent/protocol/accesshub.pb.h". The generated sources
# join <target>, which then exports the generated include root and links the
# protobuf lite runtime. Generated code is built without -Werror, as it is
# not ours to fix.
find_package(Protobuf 3.21 REQUIRED)

function(vexo_proto_sources target)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  set(import_root ${PROJECT_SOURCE_DIR}/src)
  set(gen_root ${PROJECT_BINARY_DIR}/gen)
  set(generated)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${import_root} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_cc ${gen_root}/${stem}.pb.cc)
    set(out_h ${gen_root}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}
      COMMAND protobuf::protoc -I ${import_root} --cpp_out=${gen_root} ${rel}
      DEPENDS ${abs} protobuf::protoc
      WORKING_DIRECTORY ${import_root}
      COMMENT "protoc ${rel}"
      VERBATIM)
    set_source_files_properties(${out_cc} PROPERTIES COMPILE_OPTIONS "-Wno-error")
    list(APPEND generated ${out_cc} ${out_h})
  endforeach()
  target_sources(${target} PRIVATE ${generated})
  target_include_directories(${target} PUBLIC ${gen_root})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
endfunction()
