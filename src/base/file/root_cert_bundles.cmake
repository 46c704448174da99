# Embedded root-certificate bundles, made at build time from Debian's public
# trust store (package ca-certificates): a small one of three well-known roots
# and a full one of the whole store. Included by src/base/CMakeLists.txt
# between the source glob and the library target, so it may edit `sources`.

set(VEXO_CA_CERT_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Folder of the public root certificates (*.crt, one PEM certificate each)")
set(VEXO_SMALL_CA_CERTS ISRG_Root_X1 DigiCert_Global_Root_G2 GlobalSign_Root_CA CACHE STRING
    "The three roots of the small bundle (file names without .crt)")

file(GLOB vexo_full_ca_certs CONFIGURE_DEPENDS ${VEXO_CA_CERT_DIR}/*.crt)
list(SORT vexo_full_ca_certs)
if(NOT vexo_full_ca_certs)
  message(FATAL_ERROR "No root certificates in ${VEXO_CA_CERT_DIR}: install ca-certificates")
endif()
set(vexo_small_ca_certs)
foreach(name ${VEXO_SMALL_CA_CERTS})
  if(NOT EXISTS ${VEXO_CA_CERT_DIR}/${name}.crt)
    message(FATAL_ERROR "Root certificate ${name}.crt missing in ${VEXO_CA_CERT_DIR}")
  endif()
  list(APPEND vexo_small_ca_certs ${VEXO_CA_CERT_DIR}/${name}.crt)
endforeach()

# The generator is a build tool (tools/), not part of the library.

set(vexo_root_cert_data_cc ${CMAKE_CURRENT_BINARY_DIR}/root_cert_data.cc)
add_custom_command(
  OUTPUT ${vexo_root_cert_data_cc}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:vexo_root_cert_bundler> ${vexo_root_cert_data_cc}
          --small ${vexo_small_ca_certs} --full ${vexo_full_ca_certs}
  DEPENDS vexo_root_cert_bundler ${vexo_small_ca_certs} ${vexo_full_ca_certs}
  COMMENT "Bundling root certificates from ${VEXO_CA_CERT_DIR}"
  VERBATIM)
list(APPEND sources ${vexo_root_cert_data_cc})
