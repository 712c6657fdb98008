# vlt_demo_trust(<dir>): the demo configuration's trust material, made once
# into <dir> (a build folder) and kept there: Ed25519 signing keys for the
# release and dev roles with their key documents, a root certificate with a
# server certificate for 127.0.0.1, and a minisign key pair for launcher
# packages. Only the demo configuration names these files; nothing here is
# ever trusted by another build.
function(vlt_demo_trust dir)
  find_program(VLT_OPENSSL openssl REQUIRED)
  find_program(VLT_MINISIGN minisign REQUIRED)
  file(MAKE_DIRECTORY "${dir}")

  function(vlt_demo_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "demo trust: ${ARGN} failed: ${err}")
    endif()
  endfunction()

  function(vlt_demo_private file)
    file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endfunction()

  foreach(role release dev)
    if(NOT EXISTS "${dir}/${role}.key")
      vlt_demo_run(${VLT_OPENSSL} genpkey -algorithm ed25519 -out "${dir}/${role}.key")
      vlt_demo_private("${dir}/${role}.key")
      file(REMOVE "${dir}/${role}.pub.json")
    endif()
    if(NOT EXISTS "${dir}/${role}.pub.json")
      # The DER form of an Ed25519 public key is a 12-byte header and the 32
      # key bytes; 12 bytes are exactly 16 base64 characters.
      execute_process(COMMAND ${VLT_OPENSSL} pkey -in "${dir}/${role}.key" -pubout -outform DER
                      COMMAND ${VLT_OPENSSL} base64 -A
                      OUTPUT_VARIABLE der64 RESULT_VARIABLE rc)
      string(LENGTH "${der64}" len)
      if(NOT rc EQUAL 0 OR NOT len EQUAL 60)
        message(FATAL_ERROR "demo trust: cannot read the public half of ${dir}/${role}.key")
      endif()
      string(SUBSTRING "${der64}" 16 44 key64)
      file(WRITE "${dir}/${role}.pub.json"
           "{\n  \"keyId\": \"demo-${role}\",\n  \"role\": \"${role}\",\n  \"publicKey\": \"${key64}\"\n}")
    endif()
  endforeach()

  if(NOT EXISTS "${dir}/ca.pem" OR NOT EXISTS "${dir}/ca.key")
    vlt_demo_run(${VLT_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                 -keyout "${dir}/ca.key" -out "${dir}/ca.pem" -days 3650 -subj "/CN=Veltrane demo root"
                 -addext "basicConstraints=critical,CA:TRUE"
                 -addext "keyUsage=critical,keyCertSign,cRLSign")
    vlt_demo_private("${dir}/ca.key")
    file(REMOVE "${dir}/server.pem")
  endif()
  if(NOT EXISTS "${dir}/server.pem" OR NOT EXISTS "${dir}/server.key")
    file(WRITE "${dir}/server.ext"
         "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    vlt_demo_run(${VLT_OPENSSL} req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                 -keyout "${dir}/server.key" -out "${dir}/server.csr" -subj "/CN=127.0.0.1")
    vlt_demo_private("${dir}/server.key")
    vlt_demo_run(${VLT_OPENSSL} x509 -req -in "${dir}/server.csr" -CA "${dir}/ca.pem" -CAkey "${dir}/ca.key"
                 -set_serial 1 -days 825 -extfile "${dir}/server.ext" -out "${dir}/server.pem")
    file(REMOVE "${dir}/server.csr" "${dir}/server.ext")
  endif()

  if(NOT EXISTS "${dir}/updater.key" OR NOT EXISTS "${dir}/updater.pub")
    file(REMOVE "${dir}/updater.key" "${dir}/updater.pub")
    vlt_demo_run(${VLT_MINISIGN} -G -W -p "${dir}/updater.pub" -s "${dir}/updater.key")
    vlt_demo_private("${dir}/updater.key")
  endif()
endfunction()
