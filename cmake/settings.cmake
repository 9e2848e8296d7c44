# Settings of the build. Secrets have development defaults only; a release
# build sets its own values on the cmake command line.

# Rule container: the key text (43 base64 characters) and the 16-character
# derivation key that together give the Blowfish key.
set(KX_RULE_KEY_TEXT "" CACHE STRING "Rule container key text (43 base64 chars)")
set(KX_RULE_DERIVE_KEY "" CACHE STRING "Rule container derivation key (16 chars)")

# Cloud verdict service.
set(KX_CLOUD_BASE_URL "https://cloud.kx.invalid" CACHE STRING "Base URL of the cloud verdict service")
set(KX_CLOUD_SCAN_KEY "4e95660c-4e3c-4742-8d4a-2bf4134793fe" CACHE STRING "Signing key of scan calls")
set(KX_CLOUD_LIST_KEY "921a1149-c52f-41f2-bb89-c3b44137abef" CACHE STRING "Signing key of list calls")
set(KX_CLOUD_EVENT_KEY "f0c1653f-67aa-4e5e-a384-e167c6374375" CACHE STRING "Signing key of event calls")
set(KX_CLOUD_DUMP_KEY "76867e2b-0433-41ff-9784-d976edc3fb8c" CACHE STRING "Signing key of dump calls")

# Other remote services.
set(KX_COUNTRY_LOOKUP_URL "https://geo.kx.invalid" CACHE STRING "Base URL of the country lookup (GET /iso)")
set(KX_UPDATE_BASE_URL "https://update.kx.invalid" CACHE STRING "Base URL of the update server")

set(KX_SOURCE_REVISION "dev" CACHE STRING "Source revision written into the build tag")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/kx/build_settings.h @ONLY)
