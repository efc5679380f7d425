# The signed Windows installers (NSIS), one per architecture, made from both Windows builds
# and both driver images whenever makensis, osslsigncode and openssl are there:
#   cmake --build build --target windows_installer
# -> build/windows/zuno-manager-VERSION-x64-setup.exe and -x86-setup.exe. Without
# ZUNO_SIGN_PKCS12 (and
# ZUNO_SIGN_PASSWORD) in the environment it signs with a test certificate of the build's
# own (build/windows/signing/).
find_program(ZUNO_MAKENSIS makensis)
find_program(ZUNO_OSSLSIGNCODE osslsigncode)
find_program(ZUNO_OPENSSL openssl)
find_program(ZUNO_7Z 7z)
if(NOT ZUNO_MAKENSIS OR NOT ZUNO_OSSLSIGNCODE OR NOT ZUNO_OPENSSL OR NOT ZUNO_7Z)
  message(STATUS "Windows installer: makensis, osslsigncode, openssl or 7z not found, not built")
  return()
endif()
if(NOT "i686" IN_LIST ZUNO_WINDOWS_ARCHES OR NOT "x86_64" IN_LIST ZUNO_WINDOWS_ARCHES OR
   NOT ZORVO_IMAGE_i686 OR NOT ZORVO_IMAGE_x86_64)
  message(STATUS "Windows installer: needs both Windows builds and both driver images")
  return()
endif()

set(ZUNO_WINDOWS_INSTALLERS
    ${CMAKE_BINARY_DIR}/windows/zuno-manager-${PROJECT_VERSION}-x64-setup.exe
    ${CMAKE_BINARY_DIR}/windows/zuno-manager-${PROJECT_VERSION}-x86-setup.exe)
set(inputs ${ZORVO_IMAGE_i686} ${ZORVO_IMAGE_x86_64} ${PROJECT_SOURCE_DIR}/driver/zorvo/zorvo.inf)
foreach(arch i686 x86_64)
  foreach(file ZUNO_Updater.exe zuno.exe Zorvo.dll zuno-driver-setup.exe)
    list(APPEND inputs ${CMAKE_BINARY_DIR}/windows/${arch}/${file})
  endforeach()
endforeach()
list(APPEND inputs ${PROJECT_SOURCE_DIR}/packaging/third_party_notices.py)
foreach(file zuno-manager.nsi make-installer.sh sign.sh make_catalog.py
             zuno-driver-setup.manifest)
  list(APPEND inputs ${PROJECT_SOURCE_DIR}/packaging/windows/${file})
endforeach()
add_custom_command(OUTPUT ${ZUNO_WINDOWS_INSTALLERS}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make-installer.sh ${CMAKE_BINARY_DIR}
          ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/windows
  DEPENDS ${inputs} zuno_windows_i686 zuno_windows_x86_64 zorvo_images
  COMMENT "Windows installers: zuno-manager-${PROJECT_VERSION}-x64-setup.exe, -x86-setup.exe"
  VERBATIM)
add_custom_target(windows_installer ALL DEPENDS ${ZUNO_WINDOWS_INSTALLERS})

if(ZUNO_BUILD_TESTS)
  add_test(NAME Windows.DriverPackageVersionStamped
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_versions.py
                   ${PROJECT_VERSION} --inf ${CMAKE_BINARY_DIR}/windows/installer-files/driver/x86/zorvo.inf
                   --inf ${CMAKE_BINARY_DIR}/windows/installer-files/driver/amd64/zorvo.inf)
  add_test(NAME Windows.DriverPackageSecurity
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/win32/check_inf_security.py
                   ${PROJECT_SOURCE_DIR}/driver/zorvo/zorvo.inf
                   ${CMAKE_BINARY_DIR}/windows/installer-files/driver/x86/zorvo.inf
                   ${CMAKE_BINARY_DIR}/windows/installer-files/driver/amd64/zorvo.inf)
  add_test(NAME Windows.DriverCatalogues
           COMMAND ${PROJECT_SOURCE_DIR}/tests/win32/check_catalogue.sh
                   ${CMAKE_BINARY_DIR}/windows/installer-files/driver
                   ${CMAKE_BINARY_DIR}/windows/signing/test-certificate.pem)
  # The installers, the uninstallers they write and the plug-ins they unpack, each against
  # its architecture's oldest Windows.
  set(files ${CMAKE_BINARY_DIR}/windows/installer-files/embedded)
  add_test(NAME Windows.Floor.Installers.x86
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/check_floor.py
                   --arch i686 ${CMAKE_BINARY_DIR}/windows/zuno-manager-${PROJECT_VERSION}-x86-setup.exe
                   ${files}/x86/uninstall.exe ${files}/x86/System.dll ${files}/x86/nsExec.dll
                   ${files}/x86/nsDialogs.dll)
  add_test(NAME Windows.Floor.Installers.x64
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/windows/check_floor.py
                   --arch x86_64 ${CMAKE_BINARY_DIR}/windows/zuno-manager-${PROJECT_VERSION}-x64-setup.exe
                   ${files}/x64/uninstall.exe ${files}/x64/System.dll ${files}/x64/nsExec.dll
                   ${files}/x64/nsDialogs.dll)
  add_test(NAME Windows.Signatures
           COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/verify-signatures.sh ${CMAKE_BINARY_DIR}
                   ${ZUNO_WINDOWS_INSTALLERS})
  add_test(NAME Windows.SignatureCheckRefusesASha256OnlyImage
           COMMAND ${PROJECT_SOURCE_DIR}/tests/win32/check_signature_refusal.sh ${CMAKE_BINARY_DIR})
endif()
