# Settings of the build. Secrets have development defaults only; a release
# build sets its own values on the cmake command line.

# Rule container: the key text (43 base64 characters) and the 16-character
# derivation key that together give the Blowfish key (the key text is the key
# enciphered with AES-128-CBC under the derivation key). Make a fresh pair
# with the tool kx_rule_keygen; the build's own producer uses them too.
set(kx_dev_rule_key_text "ivyWlHIXrG0aBC8UGf7CNR7ucJ374bLU5cQH6ISglto")
set(kx_dev_rule_derive_key "EQ0L0rR5OVpkIX9v")
set(KX_RULE_KEY_TEXT "${kx_dev_rule_key_text}" CACHE STRING "Rule container key text (43 base64 chars)")
set(KX_RULE_DERIVE_KEY "${kx_dev_rule_derive_key}" CACHE STRING "Rule container derivation key (16 chars)")
# Build folders configured while these were still empty get the defaults.
if(KX_RULE_KEY_TEXT STREQUAL "" OR KX_RULE_DERIVE_KEY STREQUAL "")
  set(KX_RULE_KEY_TEXT "${kx_dev_rule_key_text}" CACHE STRING "Rule container key text (43 base64 chars)" FORCE)
  set(KX_RULE_DERIVE_KEY "${kx_dev_rule_derive_key}" CACHE STRING "Rule container derivation key (16 chars)" FORCE)
endif()

# Cloud verdict service.
set(KX_CLOUD_BASE_URL "https://cloud.kx.invalid" CACHE STRING "Base URL of the cloud verdict service")
set(KX_CLOUD_SCAN_KEY "4e95660c-4e3c-4742-8d4a-2bf4134793fe" CACHE STRING "Signing key of scan calls")
set(KX_CLOUD_LIST_KEY "921a1149-c52f-41f2-bb89-c3b44137abef" CACHE STRING "Signing key of list calls")
set(KX_CLOUD_EVENT_KEY "f0c1653f-67aa-4e5e-a384-e167c6374375" CACHE STRING "Signing key of event calls")
set(KX_CLOUD_DUMP_KEY "76867e2b-0433-41ff-9784-d976edc3fb8c" CACHE STRING "Signing key of dump calls")

# Other remote services.
set(KX_COUNTRY_LOOKUP_URL "https://geo.kx.invalid" CACHE STRING "Base URL of the country lookup (GET /iso)")
set(KX_UPDATE_BASE_URL "https://update.kx.invalid" CACHE STRING "Base URL of the update server")
# Updates come over HTTPS only; the server's certificate is always verified,
# against the system's authorities and, when named, one more (a private
# update server's). A new image is installed only when its SHA-256 is the one
# the update description names.
set(KX_UPDATE_CA_FILE "" CACHE FILEPATH "Extra CA certificate (PEM) trusted for the update server")

set(KX_SOURCE_REVISION "dev" CACHE STRING "Source revision written into the build tag")

# The sample corpus (webshells, benign files) that some tests read; they skip
# what needs it when the folder is missing.
set(KX_CORPUS_DIR "${CMAKE_SOURCE_DIR}/../shared/corpus" CACHE PATH "Sample corpus folder read by tests")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/kx/build_settings.h @ONLY)
